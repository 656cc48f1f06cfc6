// One tensor storage pool for all the extension modules of a process.
#pragma once

#include <pybind11/pybind11.h>

#include "tensor/storage_pool.hpp"

namespace sarnovix::bindings {

// The first module to call this publishes its pool's cache in pybind11's data
// shared between modules; every later one uses that cache (see
// tensor::storage::use_cache). Called as a module is initialised, with the
// interpreter lock held.
inline void share_storage_pool() {
    constexpr const char* kKey = "sarnovix.storage_pool.v1";
    if (void* cache = pybind11::get_shared_data(kKey)) {
        tensor::storage::use_cache(cache);
    } else {
        pybind11::set_shared_data(kKey, tensor::storage::own_cache());
    }
}

}  // namespace sarnovix::bindings
