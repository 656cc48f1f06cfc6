"""The blur and Sobel gradient in whole-array float32 steps, as models of the
native stages for the tests (the blur is the stage call's own)."""
import numpy as np

import _sarnovix as sx

F32 = np.float32
SOBEL_X = [[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]]
SOBEL_Y = [[-1, -2, -1], [0, 0, 0], [1, 2, 1]]


def blurred_of(image):
    """gaussian_blur(image, 1) as an array, the module's line unprinted."""
    from sarnovix.native_output import native_output_silenced

    with native_output_silenced(1):
        return np.asarray(sx.gaussian_blur(sx.from_list(np.asarray(image, np.float64)), 1))


def correlate3(image, kernel):
    """The valid 3 x 3 correlation, its nine products added in row order."""
    rows, cols = image.shape[0] - 2, image.shape[1] - 2
    total = np.zeros((rows, cols), F32)
    for k in range(3):
        for m in range(3):
            total = total + image[k:k + rows, m:m + cols] * F32(kernel[k][m])
    return total


def gradients_of(blurred):
    """gx and gy of a blurred image."""
    return correlate3(blurred, SOBEL_X), correlate3(blurred, SOBEL_Y)
