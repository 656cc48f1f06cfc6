"""What single-precision rounding alone can make of the blur and Sobel stages.

Two bounds, each a function of M, the largest absolute pixel value of the
image, and n, the number of blur passes:

- `flat_bound(M, n)`: the largest Sobel magnitude (before the scaling to 255)
  that an image without a real gradient can have. A constant image has no
  gradient, yet rounding leaves a residue of a few units in the last place,
  which the scaling to a maximum of 255 turns into full-strength edges.
- `LARGEST_VALUE`: the largest M for which no sum or square of the stages
  overflows single precision, so every magnitude stays finite.

The proof of both
=================

Notation: u = 2^-24, the unit roundoff of binary32 with rounding to nearest.
For real x, fl(x) = x(1 + d) + e with |d| <= u and |e| <= 2^-150, and e = 0
for a sum or difference of two floats (below 2^-126 such a result is exact).
A product by +-1 or +-2 is exact (no overflow below LARGEST_VALUE).

The blur weights are w_i = fl(g_i / 159) for the 25 integer weights g_i; their
exact sum is W = 1 + 2^-27 (KERNEL_WEIGHT_SUM; checked by the tests). A pass
computes each pixel as s = 0; s = fl(s + fl(x_i w_i)) for i = 1..25.

1. Constant images stay constant. Every output element of a correlation is
   the same sequence of operations on the same operands, so the blur of a
   constant image is constant, after every pass, and so are gx, gy and the
   magnitude: every magnitude equals the one value m.

2. Growth of a pass. Each product is |fl(x_i w_i)| <= |x_i| w_i (1 + u) + 2^-150,
   and each of the 25 sums multiplies the bound on the partial sum by at most
   (1 + u), so a pass over values of magnitude at most X gives values (and
   partial sums) of magnitude at most S X + 26 * 2^-150, with
   S = W (1 + u)^26. After n passes: |b| <= S^n M + 26 n S^n 2^-150.

3. Sobel on the constant b. gx sums -b, 0, b, -2b, 0, 2b, -b, 0, b in that
   order: each partial sum is -b, -2b or 0 exactly, so gx = 0. gy sums -b,
   -2b, -b, 0, 0, 0, b, 2b, b; the exact partial sums t_k are -b, -3b, -4b,
   -3b, -b, 0 at the five roundings (the zeros add nothing). With e_k the
   error of the k-th rounded partial sum, |e_k| <= (1 + u)|e_{k-1}| + u|t_k|,
   so |gy| = |e_last| <= u|b| (3(1+u)^4 + 4(1+u)^3 + 3(1+u)^2 + (1+u))
   <= 11 u (1 + u)^4 |b|.

4. The magnitude. fl(gx^2) = 0 and 0 + y = y, so m = fl(sqrt(fl(gy^2))) <=
   (1 + u) sqrt(gy^2 (1 + u) + 2^-150) <= (1 + u)^1.5 |gy| + (1 + u) 2^-75.

Together: m <= 11 u (1 + u)^5.5 (S^n M + 26 n S^n 2^-150) + (1 + u) 2^-75
          <= 12 u S^n M + 2^-74,
the 12 (against 11.0000037) and the second 2^-75 covering the small terms
(26 n S^n 2^-150 * 12u is below 2^-140 for every n an image can have, and
the rounding of this bound in double precision is below 2^-40 relatively).
That is flat_bound(M, n). A magnitude at or below it is rounding residue; a
real step of one grey level in an 8-bit image gives magnitudes near 1, four
thousand times more than flat_bound(255, 1) = 1.8e-4.

Overflow. By 2, every blurred value and partial sum is at most S^n M in
magnitude. A Sobel sum has weights of absolute sum 8, so its partial sums are
at most 8 (1 + u)^9 S^n M, its square at most 64 (1 + u)^19 (S^n M)^2, and the
sum of the two squares at most 128 (1 + u)^21 (S^n M)^2. That stays below
FLT_MAX = 3.4028e38 (rounding to infinity needs more) while
S^n M < 1.6305e18. An image of at most 2^31 - 1 elements with room for n
passes has 4n + 3 <= 46340, so n <= 11584 and S^n <= 1.0183; with
M <= LARGEST_VALUE = 1e18 the sum is at most 1.36e38. Every magnitude is then
finite, and the factor 255 / maximum of an image that is not flat is finite
too (maximum > 2^-74).
"""
from __future__ import annotations

UNIT_ROUNDOFF = 2.0 ** -24

# The exact sum of the 25 single-precision blur weights fl(g / 159).
KERNEL_WEIGHT_SUM = 1.0 + 2.0 ** -27

# Largest absolute pixel value accepted: the magnitudes of every image up to it are finite.
LARGEST_VALUE = 1e18

# A pass can grow the largest absolute value by at most this factor (step 2 of the proof).
_PASS_GROWTH = KERNEL_WEIGHT_SUM * (1.0 + UNIT_ROUNDOFF) ** 26


def flat_bound(largest: float, passes: int) -> float:
    """The largest Sobel magnitude that rounding can leave on an image without a
    real gradient whose largest absolute pixel value is `largest`, after
    `passes` blur passes (see the proof above)."""
    return 12.0 * UNIT_ROUNDOFF * _PASS_GROWTH ** passes * largest + 2.0 ** -74


def flat_bound_single(largest: float, passes: int) -> float:
    """flat_bound as a double that rounds to a single-precision value at or
    above it (the engine compares single-precision magnitudes with it)."""
    return flat_bound(largest, passes) * (1.0 + 2.0 ** -20)
