"""gaussian_blur: the normalised 5x5 kernel, one output line per pass, shapes and the times check."""
import time

import numpy as np
import pytest

import _sarnovix as sx
import numpy_reference as ref
from tensor_arrays import assert_same_bits, to_array, to_tensor

LINE = "gaussian_blur\n"


def constant(rows, cols, value):
    return to_tensor(np.full((rows, cols), value, dtype=np.float32))


@pytest.mark.parametrize("rows, cols, times, dims", [
    (5, 5, 1, [1, 1]),
    (10, 10, 2, [2, 2]),
    (13, 21, 3, [1, 9]),
    (4, 9, 1, [0, 5]),   # one row short of the kernel: an empty result
    (9, 4, 1, [5, 0]),
    (12, 12, 3, [0, 0]),
])
def test_each_pass_writes_a_line_and_trims_four(capfd, rows, cols, times, dims):
    result = sx.gaussian_blur(constant(rows, cols, 37.0), times)
    assert capfd.readouterr().out == LINE * times
    assert result.dims == dims
    # The weights sum to 159, so a constant image stays constant up to rounding.
    assert np.allclose(to_array(result), 37.0, rtol=1e-5, atol=0)


def test_times_defaults_to_one_and_takes_keywords(capfd):
    image = to_tensor(ref.GAUSSIAN_WEIGHTS * np.float32(3.5) - np.float32(1))
    once = sx.gaussian_blur(image)
    assert capfd.readouterr().out == LINE
    assert_same_bits(to_array(once), ref.gaussian_blur(to_array(image)))
    assert sx.gaussian_blur(image=constant(9, 9, 1.0), times=2).dims == [1, 1]
    assert capfd.readouterr().out == LINE * 2


@pytest.mark.parametrize("times", [0, -1, -2147483648])
@pytest.mark.parametrize("image", [lambda: constant(9, 9, 1.0), lambda: sx.Tensor(3)],
                         ids=["image", "rank-1"])
def test_times_below_one_is_refused_before_any_work(capfd, image, times):
    with pytest.raises(RuntimeError, match=r"^gaussian_blur: times must be >= 1$"):
        sx.gaussian_blur(image(), times)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("rows, cols, times, failing_pass", [
    (3, 9, 1, 1),
    (9, 3, 1, 1),
    (1, 1, 1, 1),
    (7, 7, 2, 2),     # 3 x 3 after the first pass
    (4, 4, 2, 2),     # 0 x 0 after the first pass
    (13, 13, 2147483647, 4),
])
def test_image_too_small_for_the_passes(capfd, rows, cols, times, failing_pass):
    with pytest.raises(RuntimeError, match=r"^conv: kernel does not fit the image$"):
        sx.gaussian_blur(constant(rows, cols, 1.0), times)
    assert capfd.readouterr().out == LINE * failing_pass


@pytest.mark.parametrize("times", [1, 2])
def test_matches_reference_on_random_images(random_image, times):
    array, image = random_image
    assert_same_bits(to_array(sx.gaussian_blur(image, times)), ref.gaussian_blur(array, times))
    assert_same_bits(to_array(image), array)


def test_matches_reference_on_photographs(photo):
    assert_same_bits(photo.array("blurred"), ref.gaussian_blur(photo.array("image")))


def processor_seconds(call):
    """The processor time this process spent in call(): unlike the time on the
    clock, the same however busy the machine is with other work."""
    start = time.process_time()
    call()
    return time.process_time() - start


def test_passes_that_cannot_all_fit_fail_before_any_is_computed(capfd):
    # 8192 -> ... -> 0 after 2048 passes; the 2049th fails. Computing them took minutes.
    image = sx.Tensor(8192, 8192)
    one_pass = processor_seconds(lambda: sx.gaussian_blur(image, 1))
    assert capfd.readouterr().out == LINE

    def refused():
        with pytest.raises(RuntimeError, match=r"^conv: kernel does not fit the image$"):
            sx.gaussian_blur(image, 2**31 - 1)

    # Writing the lines is all the work there is: far less than a single pass.
    spent = processor_seconds(refused)
    assert spent < one_pass / 2, (spent, one_pass)
    assert capfd.readouterr().out == LINE * 2049
