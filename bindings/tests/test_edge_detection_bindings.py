"""Registration of the edge-detection stages: argument names, defaults, no docstrings, conversions."""
import re

import pytest

import _sarnovix as sx

PARAMETERS = {
    "gaussian_blur": ["image", "times"],
    "sobel_operator": ["image"],
    "non_max_suppression": ["image"],
    "double_threshold": ["image", "low", "high"],
    "hysterisis": ["image", "low", "high"],
}


@pytest.mark.parametrize("name", PARAMETERS)
def test_signature_line_only(name):
    # No docstring: the generated signature line is all there is.
    doc = getattr(sx, name).__doc__
    match = re.fullmatch(rf"{name}\((.*)\) -> _sarnovix\.Tensor\n", doc)
    assert match, doc
    assert re.findall(r"(\w+): ", match.group(1)) == PARAMETERS[name]
    assert match.group(1).startswith("image: _sarnovix.Tensor")
    assert match.group(1).endswith(" = 1") == (name == "gaussian_blur")


def test_keyword_calls(capfd):
    image = sx.Tensor(9, 9)
    assert sx.gaussian_blur(image=image, times=1).dims == [5, 5]
    assert capfd.readouterr().out == "gaussian_blur\n"
    assert sx.sobel_operator(image=image).dims == [7, 7]
    assert sx.non_max_suppression(image=image).dims == [9, 9]
    assert sx.double_threshold(image=image, low=10.0, high=30.0).dims == [9, 9]
    assert sx.hysterisis(image=image, high=30.0, low=10.0).dims == [9, 9]


@pytest.mark.parametrize("call", [
    lambda t: sx.gaussian_blur(t, 1.0),
    lambda t: sx.gaussian_blur(t, 2147483648),
    lambda t: sx.gaussian_blur(None),
    lambda t: sx.sobel_operator([[1.0]]),
    lambda t: sx.non_max_suppression(t, t),
    lambda t: sx.double_threshold(t, "1", 2),
    lambda t: sx.double_threshold(t, 1),
    lambda t: sx.hysterisis(t, None, 2),
    lambda t: sx.hysterisis(image=t, low=1, hi=2),
])
def test_mismatched_arguments_are_type_errors(capfd, call):
    with pytest.raises(TypeError):
        call(sx.Tensor(9, 9))
    assert capfd.readouterr().out == ""
