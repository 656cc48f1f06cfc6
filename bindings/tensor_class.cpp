// The Python class Tensor: constructors, shape properties, element access, repr.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <stdexcept>
#include <typeinfo>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/interruption.hpp"
#include "bindings/parse_indices.hpp"
#include "bindings/python_float.hpp"
#include "bindings/registration.hpp"
#include "tensor/repr.hpp"
#include "tensor/tensor.hpp"

namespace py = pybind11;
using FloatTensor = tensor::Tensor<float>;

namespace sarnovix::bindings {
namespace {

// Tensors made from Python never expose unwritten storage. A large one takes
// a second to clear, so Ctrl-C is honoured between pieces of it.
FloatTensor zero_filled(FloatTensor t) {
    constexpr std::ptrdiff_t kPiece = std::ptrdiff_t{1} << 20;
    float* data = t.data();
    const std::ptrdiff_t count = t.length();
    for (std::ptrdiff_t begin = 0; begin < count; begin += kPiece) {
        if (begin > 0) raise_pending_signals();
        std::fill(data + begin, data + std::min(count, begin + kPiece), 0.0f);
    }
    return t;
}

// The zero-filled tensor of these positive dims. More than 2^31 - 1 elements
// (which the tensor class refuses with std::bad_array_new_length) is a
// MemoryError that says so.
FloatTensor zero_filled_of(const char* prefix, const std::vector<int>& dims) {
    std::int64_t count = 1;
    for (const int d : dims) {
        count *= d;
        if (count > std::numeric_limits<int>::max()) {
            PyErr_Format(PyExc_MemoryError, "%s: more than 2147483647 elements", prefix);
            throw py::error_already_set();
        }
    }
    return zero_filled(FloatTensor(static_cast<int>(dims.size()), dims.data()));
}

FloatTensor from_rank_and_dims(int rank, const std::vector<int>& dims) {
    if (rank < 0) throw std::runtime_error("Tensor(rank, dims): rank must be >= 0");
    if (rank == 0) throw std::runtime_error("Incorrect type: only ints in explicit Tensor(int ... dims)");
    if (dims.size() != static_cast<std::size_t>(rank)) {
        throw std::runtime_error("Tensor(rank, dims): len(dims) must equal rank");
    }
    for (int d : dims) {
        if (d <= 0) throw std::runtime_error("Tensor(rank, dims): dims must be > 0");
    }
    return zero_filled_of("Tensor(rank, dims)", dims);
}

FloatTensor from_dim_args(const py::args& args) {
    if (args.size() == 0) throw std::runtime_error("Tensor(*dims): provide at least one int");
    std::vector<int> dims;
    dims.reserve(args.size());
    for (const py::handle arg : args) {
        if (!PyLong_Check(arg.ptr())) throw std::runtime_error("Tensor(*dims): all dims must be int");
        const int d = arg.cast<int>();
        if (d <= 0) throw std::runtime_error("Tensor(*dims): dims must be > 0");
        dims.push_back(d);
    }
    return zero_filled_of("Tensor(*dims)", dims);
}

// Only an object made by Tensor.__new__ without __init__ holds an emptied tensor.
void require_initialised(const FloatTensor& t) {
    if (t.rank() < 0) throw std::runtime_error("Tensor: not initialised (Tensor.__init__ was not called)");
}

// Reads the positional arguments in place: no list and no new tuple is made.
float get_element(const FloatTensor& t, const py::args& args) {
    require_initialised(t);
    const Py_ssize_t given = PyTuple_GET_SIZE(args.ptr());
    if (t.rank() == 0) {
        if (given != 0) throw std::runtime_error("Scalar tensor: use get() with no indices");
        return t.data()[0];
    }
    check_index_count(t, given);
    return t.data()[checked_offset(t, &PyTuple_GET_ITEM(args.ptr(), 0))];
}

// The indices are checked first, then the value is converted, then stored.
void set_element(FloatTensor& t, const py::args& args) {
    require_initialised(t);
    const int rank = t.rank();
    const Py_ssize_t given = PyTuple_GET_SIZE(args.ptr());
    PyObject* const* items = given > 0 ? &PyTuple_GET_ITEM(args.ptr(), 0) : nullptr;
    if (rank == 0) {
        if (given != 1) throw std::runtime_error("Scalar tensor: use set(value)");
        t.data()[0] = python_float(items[0]);
        return;
    }
    if (given != static_cast<Py_ssize_t>(rank) + 1) {
        throw std::runtime_error("Expected " + std::to_string(rank) + " indices + value, got " +
                                 std::to_string(given));
    }
    const int offset = checked_offset(t, items);
    const float value = python_float(items[rank]);
    t.data()[offset] = value;
}

// Read-only view of the storage: the tensor's own shape, C-contiguous float32.
py::buffer_info storage_view(FloatTensor& t) {
    require_initialised(t);
    const int rank = std::max(t.rank(), 0);
    std::vector<py::ssize_t> shape(t.dims(), t.dims() + rank);
    std::vector<py::ssize_t> strides(shape.size());
    py::ssize_t stride = sizeof(float);
    for (int k = rank - 1; k >= 0; --k) {
        strides[static_cast<std::size_t>(k)] = stride;
        stride *= shape[static_cast<std::size_t>(k)];
    }
    return py::buffer_info(t.data(), sizeof(float), py::format_descriptor<float>::format(), rank,
                           std::move(shape), std::move(strides), /*readonly=*/true);
}

// Pickled form: (dims, raw little-endian float32 bytes); dims is [] for a scalar.
py::object pickled_state(const FloatTensor& t) {
    require_initialised(t);
    const int rank = std::max(t.rank(), 0);
    py::list dims;
    for (int k = 0; k < rank; ++k) dims.append(t.dims()[k]);
    const int count = rank == 0 ? 1 : t.length();
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(float);
    auto data = py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(bytes)));
    if (!data) throw py::error_already_set();
    copy_interruptibly(PyBytes_AS_STRING(data.ptr()), t.data(), bytes);
    return py::make_tuple(dims, data);
}

// Only the form pickled_state writes is accepted: a tuple of a list of ints
// 0 to 2^31 - 1 and bytes holding exactly their product of floats. The product
// of the extents other than 0 must fit 2^31 - 1, as in every tensor the module
// makes: the stages make tensors with a zero extent (of no elements) from
// images that had that many. Everything is checked before anything is
// allocated, and no Python code runs while it is read (only the signal
// handlers, between slices of the copy, once the state is checked).
FloatTensor from_pickled_state(const py::object& state) {
    const auto invalid = [] { return std::runtime_error("Tensor: invalid pickled state"); };
    PyObject* const s = state.ptr();
    if (!PyTuple_Check(s) || PyTuple_GET_SIZE(s) != 2) throw invalid();
    PyObject* const dims_list = PyTuple_GET_ITEM(s, 0);
    PyObject* const data = PyTuple_GET_ITEM(s, 1);
    if (!PyList_Check(dims_list) || !PyBytes_Check(data)) throw invalid();
    const Py_ssize_t rank = PyList_GET_SIZE(dims_list);
    if (rank > std::numeric_limits<int>::max()) throw invalid();
    std::vector<int> dims(static_cast<std::size_t>(rank));
    std::int64_t count = 1;
    bool empty = false;
    for (Py_ssize_t k = 0; k < rank; ++k) {
        PyObject* const item = PyList_GET_ITEM(dims_list, k);
        if (!PyLong_Check(item)) throw invalid();
        int overflow = 0;
        const long d = PyLong_AsLongAndOverflow(item, &overflow);
        if (overflow != 0 || d < 0 || d > std::numeric_limits<int>::max()) throw invalid();
        if (d == 0) {
            empty = true;
        } else {
            count *= d;  // at most (2^31 - 1)^2 before the check below stops it
            if (count > std::numeric_limits<int>::max()) throw invalid();
        }
        dims[static_cast<std::size_t>(k)] = static_cast<int>(d);
    }
    if (empty) count = 0;
    if (PyBytes_GET_SIZE(data) != count * static_cast<std::int64_t>(sizeof(float))) throw invalid();
    FloatTensor t = rank == 0 ? FloatTensor() : FloatTensor(static_cast<int>(rank), dims.data());
    copy_interruptibly(t.data(), PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
    return t;
}

// Storage for the native tensor of a Python Tensor whose __init__ never ran
// (Tensor.__new__(Tensor), or a base class's __new__). pybind11 allocates it
// lazily when such an object is first passed to native code and would hand
// over raw, unconstructed memory; an emptied tensor there instead gives every
// entry point a valid tensor to refuse. The emptied tensor owns no arrays, so
// pybind11 releasing this storage without running the destructor leaks nothing.
void* allocate_emptied_tensor(std::size_t size) {
    void* storage = ::operator new(std::max(size, sizeof(FloatTensor)));
    FloatTensor source;
    FloatTensor taker(std::move(source));  // leaves `source` emptied
    new (storage) FloatTensor(std::move(source));
    return storage;
}

}  // namespace

void register_tensor_class(py::module_& m) {
    py::class_<FloatTensor>(m, "Tensor", py::buffer_protocol())
        .def(py::init([]() { return zero_filled(FloatTensor()); }))
        .def(py::init(&from_rank_and_dims), py::arg("rank"), py::arg("dims"))
        .def(py::init(&from_dim_args))
        .def_property_readonly("rank", &FloatTensor::rank, "")
        .def_property_readonly("length", &FloatTensor::length, "")
        .def_property_readonly("dims", [](const FloatTensor& t) {
            return std::vector<int>(t.dims(), t.dims() + std::max(t.rank(), 0));
        }, "")
        .def("get", &get_element)
        .def("set", &set_element)
        .def("__repr__", [](const FloatTensor& t) { return tensor::repr(t); })
        .def_buffer(&storage_view)
        .def(py::pickle(&pickled_state, &from_pickled_state))
        // Every pickle protocol goes through __newobj__ and __setstate__; the
        // default for protocols 0 and 1 would call the binding's base type,
        // which aborts the process.
        .def("__reduce_ex__", [](const py::object& self, int /*protocol*/) {
            const py::object newobj = py::module_::import("copyreg").attr("__newobj__");
            return py::make_tuple(newobj, py::make_tuple(py::type::of(self)),
                                  pickled_state(self.cast<const FloatTensor&>()));
        });
    py::detail::get_type_info(typeid(FloatTensor))->operator_new = &allocate_emptied_tensor;
}

}  // namespace sarnovix::bindings
