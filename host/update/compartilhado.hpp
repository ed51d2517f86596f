#pragma once
// What the commands share about updating: whether a run is going on (the game
// must not start meanwhile), and the manifest the last check fetched.
#include <memory>

#include "runtime/runtime.hpp"
#include "update/manifest.hpp"

namespace kelvora {

// Each field behind its own lock, never held together.
struct App {
  Protegido<bool> atualizando;
  // Shared with the update runs that use it rather than copied (tens of MB for
  // a large release).
  Protegido<std::shared_ptr<const Manifesto>> manifesto;
};

}  // namespace kelvora
