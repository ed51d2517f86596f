#pragma once
// What the commands share about updating: whether a run is going on (the game
// must not start meanwhile), and the manifest the last check fetched.
#include <optional>

#include "runtime/runtime.hpp"
#include "update/manifest.hpp"

namespace kelvora {

// Each field behind its own lock, never held together.
struct App {
  Protegido<bool> atualizando;
  Protegido<std::optional<Manifesto>> manifesto;
};

}  // namespace kelvora
