/*
 * Hands a JSON request to a Python helper and parses its JSON answer, which Text and Token then
 * read. The helper's failure ends the program, while a missing entry gives an empty string.
 */
#include "test/support/jose_helper.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

namespace zorvik::testing {

json::Value RunJoseHelper(const std::string& request) {
  char path[] = "/tmp/zorvik_jose_req_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) std::abort();
  {
    std::ofstream f(path);
    f << request;
  }
  close(fd);
  // popen with "r" carries only the helper's output, so the request reaches its standard input
  // from a temporary file.
  std::string cmd = std::string("/usr/bin/python3 ") + ZORVIK_JOSE_HELPER + " < " + path;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) std::abort();
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  unlink(path);
  auto v = json::Parse(out);
  // Both checks are needed: the helper can exit non-zero after printing valid JSON, or exit with 0
  // and print none.
  if (rc != 0 || !v) {
    std::cerr << "jose_helper.py failed (" << rc << "): " << out << "\n";
    std::abort();
  }
  return std::move(*v);
}

std::string Text(const json::Value& out, std::string_view section, std::string_view name) {
  const json::Value* s = out.Find(section);
  const json::Value* v = s ? s->Find(name) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}

std::string Token(const json::Value& out, size_t i) {
  const json::Value* t = out.Find("tokens");
  return t && t->is_array() && i < t->as_array().size() ? t->as_array()[i].as_string() : std::string();
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace zorvik::testing
