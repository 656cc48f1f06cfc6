#include "bindings/from_buffer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <stdexcept>
#include <type_traits>

#include "bindings/interruption.hpp"

namespace py = pybind11;
using FloatTensor = tensor::Tensor<float>;

namespace sarnovix::bindings {
namespace {

enum class Kind { kSigned, kUnsigned, kFloat, kHalf, kBool };

struct ElementType {
    Kind kind;
    Py_ssize_t size;  // bytes the format stands for; 0: whatever the exporter's itemsize says
    bool swapped;     // big-endian ('>' or '!'): each item's bytes are reversed
};

// What a buffer's struct-module format describes, by the buffer protocol's
// rules: an optional byte-order character, an optional repeat count, one type
// code. A single real number is read; 'O' (Python objects) is left to the
// sequence path, whose items they are; anything else (characters, strings,
// pointers, pad bytes, complex numbers, structures, several values an item) is
// refused. Integer codes take their size from the exporter's itemsize: ctypes
// writes "<l" for its 8-byte long, where the standard size would be 4.
enum class Verdict { kNumber, kObjects, kRefused };

Verdict element_type(const char* format, ElementType& type) {
    if (format == nullptr) {  // plain bytes
        type = ElementType{Kind::kUnsigned, 1, false};
        return Verdict::kNumber;
    }
    char order = '@';
    if (std::strchr("@=<>!", *format) != nullptr && *format != '\0') order = *format++;
    if (*format >= '0' && *format <= '9') {
        // A repeat count: "1f" is one float, "2f" an item of two.
        if (format[0] != '1' || (format[1] >= '0' && format[1] <= '9')) return Verdict::kRefused;
        ++format;
    }
    if (format[0] == '\0' || format[1] != '\0') return Verdict::kRefused;
    const bool native = order == '@';
    const bool swapped = order == '>' || order == '!';  // x86-64 is little-endian
    switch (format[0]) {
        case 'b': case 'h': case 'i': case 'l': case 'q': type = {Kind::kSigned, 0, swapped}; return Verdict::kNumber;
        case 'B': case 'H': case 'I': case 'L': case 'Q': type = {Kind::kUnsigned, 0, swapped}; return Verdict::kNumber;
        case 'n': case 'N':  // ssize_t and size_t exist in native order only
            if (!native) return Verdict::kRefused;
            type = {format[0] == 'n' ? Kind::kSigned : Kind::kUnsigned, static_cast<Py_ssize_t>(sizeof(Py_ssize_t)),
                    false};
            return Verdict::kNumber;
        case 'e': type = {Kind::kHalf, 2, swapped}; return Verdict::kNumber;
        case 'f': type = {Kind::kFloat, 4, swapped}; return Verdict::kNumber;
        case 'd': type = {Kind::kFloat, 8, swapped}; return Verdict::kNumber;
        case 'g':  // long double, native only (numpy's longdouble, ctypes' c_longdouble)
            if (swapped) return Verdict::kRefused;
            type = {Kind::kFloat, static_cast<Py_ssize_t>(sizeof(long double)), false};
            return Verdict::kNumber;
        case '?': type = {Kind::kBool, 1, false}; return Verdict::kNumber;
        case 'O': return native ? Verdict::kObjects : Verdict::kRefused;
        default: return Verdict::kRefused;
    }
}

// One byte of a '?' buffer: any non-zero byte is True.
struct BoolByte {
    std::uint8_t value;
};

// An IEEE binary16 value, by its bits.
struct Half {
    std::uint16_t bits;
};

template <typename T>
T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// An item stored with its bytes in the other order.
template <typename T>
T load_swapped(const char* p) {
    char bytes[sizeof(T)];
    for (std::size_t k = 0; k < sizeof(T); ++k) bytes[k] = p[sizeof(T) - 1 - k];
    return load<T>(bytes);
}

// binary16 to float, exactly (every half value is a float).
float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1Fu;
    const std::uint32_t mantissa = h & 0x3FFu;
    if (exponent == 0x1Fu) {  // infinity or NaN, payload kept
        const std::uint32_t bits = sign | 0x7F800000u | (mantissa << 13);
        return load<float>(reinterpret_cast<const char*>(&bits));
    }
    const float magnitude = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -24)
                                          : std::ldexp(static_cast<float>(mantissa | 0x400u),
                                                       static_cast<int>(exponent) - 25);
    return sign != 0 ? -magnitude : magnitude;
}

// Through double, then to float: the same two roundings as a Python number's
// conversion. float -> double -> float only quiets a signalling NaN.
template <typename T>
float to_float(T v) {
    if constexpr (std::is_same_v<T, float>) {
        if (std::isnan(v)) {
            std::uint32_t bits = load<std::uint32_t>(reinterpret_cast<const char*>(&v));
            bits |= 0x00400000u;
            return load<float>(reinterpret_cast<const char*>(&bits));
        }
        return v;
    } else if constexpr (std::is_same_v<T, BoolByte>) {
        return v.value != 0 ? 1.0f : 0.0f;
    } else if constexpr (std::is_same_v<T, Half>) {
        return to_float(half_to_float(v.bits));
    } else {
        return static_cast<float>(static_cast<double>(v));
    }
}

// The layout of a one- or two-dimensional buffer as it is read: extents and
// byte strides of the row and column axes (a one-dimensional buffer is one row).
struct Layout {
    Py_ssize_t rows, cols;
    Py_ssize_t row_stride, col_stride;
};

// Elements converted between checks for Ctrl-C.
constexpr Py_ssize_t kElementsBetweenSignalChecks = Py_ssize_t{1} << 22;

template <typename T, bool Swapped>
T load_item(const char* p) {
    if constexpr (Swapped) {
        return load_swapped<T>(p);
    } else {
        return load<T>(p);
    }
}

template <typename T, bool Swapped>
void copy_elements(const char* base, const Layout& layout, float* out) {
    Py_ssize_t until_check = kElementsBetweenSignalChecks;
    for (Py_ssize_t i = 0; i < layout.rows; ++i) {
        const char* p = base + i * layout.row_stride;
        for (Py_ssize_t start = 0; start < layout.cols; start += kElementsBetweenSignalChecks) {
            const Py_ssize_t end = std::min(layout.cols, start + kElementsBetweenSignalChecks);
            if (layout.col_stride == static_cast<Py_ssize_t>(sizeof(T))) {
                for (Py_ssize_t j = start; j < end; ++j) *out++ = to_float(load_item<T, Swapped>(p + j * sizeof(T)));
            } else {
                for (Py_ssize_t j = start; j < end; ++j) {
                    *out++ = to_float(load_item<T, Swapped>(p + j * layout.col_stride));
                }
            }
            until_check -= end - start;
            if (until_check <= 0) {
                raise_pending_signals();
                until_check = kElementsBetweenSignalChecks;
            }
        }
    }
}

// Items of a buffer with suboffsets (PIL-style: each row reached through a
// pointer), each found by the protocol's own rule.
template <typename T, bool Swapped>
void copy_indirect(Py_buffer& view, float* out) {
    const Py_ssize_t rows = view.ndim == 2 ? view.shape[0] : 1;
    const Py_ssize_t cols = view.shape[view.ndim - 1];
    Py_ssize_t until_check = kElementsBetweenSignalChecks;
    for (Py_ssize_t i = 0; i < rows; ++i) {
        for (Py_ssize_t j = 0; j < cols; ++j) {
            Py_ssize_t index[2] = {view.ndim == 2 ? i : j, j};
            *out++ = to_float(load_item<T, Swapped>(static_cast<const char*>(PyBuffer_GetPointer(&view, index))));
            if (--until_check <= 0) {
                raise_pending_signals();
                until_check = kElementsBetweenSignalChecks;
            }
        }
    }
}

struct BufferView {
    Py_buffer view{};
    bool held = false;
    ~BufferView() {
        if (held) PyBuffer_Release(&view);
    }
};

struct Copier {
    void (*direct)(const char*, const Layout&, float*);
    void (*indirect)(Py_buffer&, float*);
};

template <typename T, bool Swapped>
Copier copier_of() {
    return Copier{&copy_elements<T, Swapped>, &copy_indirect<T, Swapped>};
}

template <typename T>
Copier copier_of(bool swapped) {
    return swapped ? copier_of<T, true>() : copier_of<T, false>();
}

std::optional<Copier> copier(ElementType type, Py_ssize_t itemsize) {
    if (type.size != 0 && type.size != itemsize) return std::nullopt;
    switch (type.kind) {
        case Kind::kSigned:
            if (itemsize == 1) return copier_of<std::int8_t>(type.swapped);
            if (itemsize == 2) return copier_of<std::int16_t>(type.swapped);
            if (itemsize == 4) return copier_of<std::int32_t>(type.swapped);
            if (itemsize == 8) return copier_of<std::int64_t>(type.swapped);
            break;
        case Kind::kUnsigned:
            if (itemsize == 1) return copier_of<std::uint8_t>(type.swapped);
            if (itemsize == 2) return copier_of<std::uint16_t>(type.swapped);
            if (itemsize == 4) return copier_of<std::uint32_t>(type.swapped);
            if (itemsize == 8) return copier_of<std::uint64_t>(type.swapped);
            break;
        case Kind::kFloat:
            if (itemsize == 4) return copier_of<float>(type.swapped);
            if (itemsize == 8) return copier_of<double>(type.swapped);
            if (itemsize == static_cast<Py_ssize_t>(sizeof(long double))) return copier_of<long double>(false);
            break;
        case Kind::kHalf:
            return copier_of<Half>(type.swapped);
        case Kind::kBool:
            return copier_of<BoolByte>(false);
    }
    return std::nullopt;
}

// The buffer's layout by the protocol's rules: a NULL strides pointer means
// C-contiguous. Only one- and two-dimensional buffers with a shape, whose byte
// length agrees with their shape, are read here; with suboffsets each item is
// found by PyBuffer_GetPointer.
std::optional<Layout> layout_of(const Py_buffer& view) {
    if (view.ndim < 1 || view.ndim > 2 || view.shape == nullptr) return std::nullopt;
    const Py_ssize_t* shape = view.shape;
    if (shape[0] < 0 || shape[view.ndim - 1] < 0) return std::nullopt;
    const Py_ssize_t rows = view.ndim == 2 ? shape[0] : 1;
    const Py_ssize_t cols = shape[view.ndim - 1];
    Py_ssize_t bytes = 0;
    if (__builtin_mul_overflow(rows, cols, &bytes) || __builtin_mul_overflow(bytes, view.itemsize, &bytes) ||
        bytes != view.len) {
        return std::nullopt;
    }
    if (view.strides == nullptr) return Layout{rows, cols, cols * view.itemsize, view.itemsize};
    return Layout{rows, cols, view.ndim == 2 ? view.strides[0] : 0, view.strides[view.ndim - 1]};
}

int extent(Py_ssize_t n) {
    if (n > std::numeric_limits<int>::max()) throw std::bad_array_new_length();
    return static_cast<int>(n);
}

[[noreturn]] void refuse_format(const char* format) {
    throw std::runtime_error(std::string("from_list: buffer items of format '") + format +
                             "' are not single real numbers");
}

}  // namespace

std::optional<FloatTensor> from_numeric_buffer(py::handle data) {
    if (!PyObject_CheckBuffer(data.ptr())) return std::nullopt;
    BufferView b;
    // PyBUF_FULL_RO: PIL-style buffers (with suboffsets) are exported only to a
    // reader that says it follows them.
    if (PyObject_GetBuffer(data.ptr(), &b.view, PyBUF_FULL_RO) != 0) {
        PyErr_Clear();  // not readable this way: the sequence path decides
        return std::nullopt;
    }
    b.held = true;
    Py_buffer& view = b.view;
    if (view.itemsize <= 0) return std::nullopt;
    ElementType type{};
    const Verdict verdict = element_type(view.format, type);
    if (verdict == Verdict::kObjects) return std::nullopt;
    if (verdict == Verdict::kRefused) refuse_format(view.format);
    const std::optional<Copier> copy = copier(type, view.itemsize);
    if (!copy) {
        throw std::runtime_error(std::string("from_list: buffer format '") + (view.format ? view.format : "B") +
                                 "' does not match its item size of " + std::to_string(view.itemsize) + " bytes");
    }
    const std::optional<Layout> layout = layout_of(view);
    if (!layout) return std::nullopt;

    const int rows = extent(layout->rows);
    const int cols = extent(layout->cols);
    if (view.ndim == 1 ? cols == 0 : rows == 0) throw std::runtime_error("from_list: empty list");
    if (cols == 0) throw std::runtime_error("from_list: empty row in 2D list");
    const int dims[1] = {cols};
    FloatTensor t = view.ndim == 1 ? FloatTensor(1, dims) : FloatTensor(rows, cols);
    if (view.suboffsets != nullptr) {
        copy->indirect(view, t.data());
    } else {
        copy->direct(static_cast<const char*>(view.buf), *layout, t.data());
    }
    return t;
}

}  // namespace sarnovix::bindings
