"""Independent single-precision model of the edge-detection stages, in whole-array numpy operations.

Every expression is float32 throughout and follows the order in which the native code combines
each element's terms: a correlation adds the products of shifted views term by term, kernel rows
outer and kernel columns inner, onto a running float32 sum that starts from +0.0.
"""
import numpy as np

F32 = np.float32

GAUSSIAN_WEIGHTS = np.array([
    [2, 4, 5, 4, 2],
    [4, 9, 12, 9, 4],
    [5, 12, 15, 12, 5],
    [4, 9, 12, 9, 4],
    [2, 4, 5, 4, 2],
], dtype=F32)

SOBEL_HORIZONTAL = np.array([[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]], dtype=F32)
SOBEL_VERTICAL = np.array([[-1, -2, -1], [0, 0, 0], [1, 2, 1]], dtype=F32)


def correlate(image, kernel):
    image = np.asarray(image, dtype=F32)
    kernel_rows, kernel_cols = kernel.shape
    rows = image.shape[0] - kernel_rows + 1
    cols = image.shape[1] - kernel_cols + 1
    total = np.zeros((rows, cols), dtype=F32)
    with np.errstate(all="ignore"):
        for k in range(kernel_rows):
            for l in range(kernel_cols):
                total = total + image[k:k + rows, l:l + cols] * kernel[k, l]
    return total


def gaussian_blur(image, times=1):
    kernel = GAUSSIAN_WEIGHTS / F32(159)
    for _ in range(times):
        image = correlate(image, kernel)
    return image


def sobel_operator(image):
    gx = correlate(image, SOBEL_HORIZONTAL)
    gy = correlate(image, SOBEL_VERTICAL)
    with np.errstate(all="ignore"):
        magnitude = np.sqrt(gx * gx + gy * gy)
        finite_or_inf = magnitude[~np.isnan(magnitude)]
        maximum = F32(max(F32(-2147483648.0), finite_or_inf.max(initial=F32(-np.inf))))
        factor = F32(255) / maximum
        return magnitude * factor


def non_max_suppression(image):
    image = np.asarray(image, dtype=F32)
    result = np.zeros_like(image)
    if image.shape[0] <= 2 or image.shape[1] <= 2:
        return result
    x = image[1:-1, 1:-1]

    def near(dr, dc):
        return image[1 + dr:image.shape[0] - 1 + dr, 1 + dc:image.shape[1] - 1 + dc]

    keep = (
        ((x >= near(0, -1)) & (x >= near(0, 1)))
        | ((x >= near(-1, 0)) & (x >= near(1, 0)))
        | ((x >= near(-1, -1)) & (x >= near(1, 1)))
        | ((x >= near(-1, 1)) & (x >= near(1, -1)))
    )
    result[1:-1, 1:-1] = np.where(keep, x, F32(0))
    return result


def double_threshold(image, low, high):
    image = np.asarray(image, dtype=F32)
    strong = image >= F32(high)
    weak = ~strong & (image >= F32(low))
    return np.where(strong, F32(255), np.where(weak, F32(50), F32(0))).astype(F32)


def hysterisis(image, low, high):
    """Weak pixels join the strong set by repeated 8-neighbour growth until nothing changes."""
    image = np.asarray(image, dtype=F32)
    rows, cols = image.shape
    strong = image >= F32(high)
    weak = ~strong & (image >= F32(low))
    reached = strong
    while True:
        padded = np.pad(reached, 1)  # False outside the image: no wrap-around
        around = np.zeros_like(reached)
        for dr in range(3):
            for dc in range(3):
                around |= padded[dr:dr + rows, dc:dc + cols]
        grown = reached | (around & weak)
        if np.array_equal(grown, reached):
            return np.where(reached, F32(255), F32(0)).astype(F32)
        reached = grown
