// Ownership of C library objects: one deleter template instead of a deleter
// struct per type.
//
//   using UniqueBio = Handle<BIO, BIO_free>;
//   UniqueBio bio(BIO_new_mem_buf(data, size));
//
// `Free` is the library's release function. Where the library offers a macro
// instead (sk_X509_pop_free, OPENSSL_free), wrap it in a small function first.
#pragma once

#include <memory>

namespace zorvik {

template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};

template <typename T, auto Free>
using Handle = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace zorvik
