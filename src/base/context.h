// Request context passed through the review path unchanged. It carries no
// deadline or values today; it exists so that the interfaces keep their shape.
#pragma once

namespace zorvik {

struct Context {};

inline Context Background() { return Context{}; }

}  // namespace zorvik
