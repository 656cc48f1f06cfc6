#include "bindings/from_buffer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "bindings/interruption.hpp"

namespace py = pybind11;
using FloatTensor = tensor::Tensor<float>;

namespace sarnovix::bindings {
namespace {

enum class Kind { kSigned, kUnsigned, kFloat, kBool };

struct ElementType {
    Kind kind;
    Py_ssize_t size;  // bytes the format stands for; 0: whatever the exporter's itemsize says
};

// Element type of a struct-module format string, for native byte order only.
// Integer codes take their size from the exporter's itemsize: ctypes writes "<l"
// for its 8-byte long, where the struct module's standard size would be 4.
std::optional<ElementType> element_type(const char* format) {
    if (format == nullptr) return ElementType{Kind::kUnsigned, 1};  // plain bytes
    if (*format == '@' || *format == '=' || *format == '<') ++format;  // x86-64 is little-endian
    if (format[0] == '\0' || format[1] != '\0') return std::nullopt;
    switch (format[0]) {
        case 'b': case 'h': case 'i': case 'l': case 'q': case 'n': return ElementType{Kind::kSigned, 0};
        case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N': return ElementType{Kind::kUnsigned, 0};
        case 'f': return ElementType{Kind::kFloat, 4};
        case 'd': return ElementType{Kind::kFloat, 8};
        case '?': return ElementType{Kind::kBool, 1};
        default: return std::nullopt;
    }
}

// One byte of a '?' buffer: any non-zero byte is True.
struct BoolByte {
    std::uint8_t value;
};

template <typename T>
T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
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

template <typename T>
void copy_elements(const char* base, const Layout& layout, float* out) {
    Py_ssize_t until_check = kElementsBetweenSignalChecks;
    for (Py_ssize_t i = 0; i < layout.rows; ++i) {
        const char* p = base + i * layout.row_stride;
        for (Py_ssize_t start = 0; start < layout.cols; start += kElementsBetweenSignalChecks) {
            const Py_ssize_t end = std::min(layout.cols, start + kElementsBetweenSignalChecks);
            if (layout.col_stride == static_cast<Py_ssize_t>(sizeof(T))) {
                for (Py_ssize_t j = start; j < end; ++j) *out++ = to_float(load<T>(p + j * sizeof(T)));
            } else {
                for (Py_ssize_t j = start; j < end; ++j) *out++ = to_float(load<T>(p + j * layout.col_stride));
            }
            until_check -= end - start;
            if (until_check <= 0) {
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

using CopyFn = void (*)(const char*, const Layout&, float*);

CopyFn copier(ElementType type, Py_ssize_t itemsize) {
    if (type.size != 0 && type.size != itemsize) return nullptr;
    switch (type.kind) {
        case Kind::kSigned:
            if (itemsize == 1) return &copy_elements<std::int8_t>;
            if (itemsize == 2) return &copy_elements<std::int16_t>;
            if (itemsize == 4) return &copy_elements<std::int32_t>;
            if (itemsize == 8) return &copy_elements<std::int64_t>;
            break;
        case Kind::kUnsigned:
            if (itemsize == 1) return &copy_elements<std::uint8_t>;
            if (itemsize == 2) return &copy_elements<std::uint16_t>;
            if (itemsize == 4) return &copy_elements<std::uint32_t>;
            if (itemsize == 8) return &copy_elements<std::uint64_t>;
            break;
        case Kind::kFloat:
            if (itemsize == 4) return &copy_elements<float>;
            if (itemsize == 8) return &copy_elements<double>;
            break;
        case Kind::kBool:
            return &copy_elements<BoolByte>;
    }
    return nullptr;
}

// The buffer's layout by the protocol's rules: a NULL strides pointer means
// C-contiguous. Only one- and two-dimensional buffers with a shape, without
// suboffsets, whose byte length agrees with their shape, are read here.
std::optional<Layout> layout_of(const Py_buffer& view) {
    if (view.ndim < 1 || view.ndim > 2 || view.shape == nullptr || view.suboffsets != nullptr) {
        return std::nullopt;
    }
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

}  // namespace

std::optional<FloatTensor> from_numeric_buffer(py::handle data) {
    if (!PyObject_CheckBuffer(data.ptr())) return std::nullopt;
    BufferView b;
    if (PyObject_GetBuffer(data.ptr(), &b.view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();  // not readable this way: the sequence path decides
        return std::nullopt;
    }
    b.held = true;
    const Py_buffer& view = b.view;
    if (view.itemsize <= 0) return std::nullopt;
    const std::optional<ElementType> type = element_type(view.format);
    if (!type) return std::nullopt;
    const CopyFn copy = copier(*type, view.itemsize);
    if (copy == nullptr) return std::nullopt;
    const std::optional<Layout> layout = layout_of(view);
    if (!layout) return std::nullopt;

    const char* base = static_cast<const char*>(view.buf);
    if (view.ndim == 1) {
        const int n = extent(layout->cols);
        if (n == 0) throw std::runtime_error("from_list: empty list");
        const int dims[1] = {n};
        FloatTensor t(1, dims);
        copy(base, *layout, t.data());
        return t;
    }
    const int rows = extent(layout->rows);
    if (rows == 0) throw std::runtime_error("from_list: empty list");
    const int cols = extent(layout->cols);
    if (cols == 0) throw std::runtime_error("from_list: empty row in 2D list");
    FloatTensor t(rows, cols);
    copy(base, *layout, t.data());
    return t;
}

}  // namespace sarnovix::bindings
