#include "bindings/from_buffer.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace py = pybind11;
using FloatTensor = tensor::Tensor<float>;

namespace sarnovix::bindings {
namespace {

enum class Kind { kSigned, kUnsigned, kFloat, kBool };

// Element kind of a struct-module format string, for native byte order only.
std::optional<Kind> element_kind(const char* format) {
    if (format == nullptr) return Kind::kUnsigned;  // plain bytes
    if (*format == '@' || *format == '=' || *format == '<') ++format;  // x86-64 is little-endian
    if (format[0] == '\0' || format[1] != '\0') return std::nullopt;
    switch (format[0]) {
        case 'b': case 'h': case 'i': case 'l': case 'q': case 'n': return Kind::kSigned;
        case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N': return Kind::kUnsigned;
        case 'f': case 'd': return Kind::kFloat;
        case '?': return Kind::kBool;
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

template <typename T>
void copy_elements(const Py_buffer& view, int rows, int cols, float* out) {
    const Py_ssize_t row_stride = view.ndim == 2 ? view.strides[0] : 0;
    const Py_ssize_t col_stride = view.strides[view.ndim - 1];
    const char* base = static_cast<const char*>(view.buf);
    for (int i = 0; i < rows; ++i) {
        const char* p = base + i * row_stride;
        if (col_stride == static_cast<Py_ssize_t>(sizeof(T))) {
            for (int j = 0; j < cols; ++j) *out++ = to_float(load<T>(p + j * sizeof(T)));
        } else {
            for (int j = 0; j < cols; ++j) *out++ = to_float(load<T>(p + j * col_stride));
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

using CopyFn = void (*)(const Py_buffer&, int, int, float*);

CopyFn copier(Kind kind, Py_ssize_t itemsize) {
    switch (kind) {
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
            if (itemsize == 1) return &copy_elements<BoolByte>;
            break;
    }
    return nullptr;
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
    if (view.ndim < 1 || view.ndim > 2 || view.suboffsets != nullptr) return std::nullopt;
    const std::optional<Kind> kind = element_kind(view.format);
    if (!kind) return std::nullopt;
    const CopyFn copy = copier(*kind, view.itemsize);
    if (copy == nullptr) return std::nullopt;

    const int rows = extent(view.shape[0]);
    if (rows == 0) throw std::runtime_error("from_list: empty list");
    if (view.ndim == 1) {
        const int dims[1] = {rows};
        FloatTensor t(1, dims);
        copy(view, 1, rows, t.data());
        return t;
    }
    const int cols = extent(view.shape[1]);
    if (cols == 0) throw std::runtime_error("from_list: empty row in 2D list");
    FloatTensor t(rows, cols);
    copy(view, rows, cols, t.data());
    return t;
}

}  // namespace sarnovix::bindings
