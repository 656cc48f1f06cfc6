#include "bindings/parse_indices.hpp"

#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace sarnovix::bindings {

std::vector<int> parse_indices(const tensor::Tensor<float>& t, const py::tuple& args) {
    const int rank = t.rank();
    const std::size_t given = args.size();
    if (given != static_cast<std::size_t>(rank)) {
        throw std::runtime_error("Expected exactly " + std::to_string(rank) + " indices, got " +
                                 std::to_string(given));
    }
    std::vector<int> indices;
    indices.reserve(given);
    for (int k = 0; k < rank; ++k) {
        const py::handle arg = args[static_cast<std::size_t>(k)];
        if (!PyLong_Check(arg.ptr())) throw std::runtime_error("All indices must be int");
        const int value = arg.cast<int>();
        if (value < 0) throw std::runtime_error("Index must be >= 0");
        const int dim = t.dims()[k];
        if (value >= dim) {
            throw std::runtime_error("Index out of bounds at axis " + std::to_string(k) +
                                     ": idx=" + std::to_string(value) +
                                     ", dim=" + std::to_string(dim));
        }
        indices.push_back(value);
    }
    return indices;
}

}  // namespace sarnovix::bindings
