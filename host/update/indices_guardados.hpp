#pragma once
// The chunk indices of the installed files, kept in the data folder under
// "indices/XX/<sha256>": a repair checks a large file by its chunks on every
// core, and an update reads the installed file's chunks by offset, without
// asking the server again. Only what the state names is kept.
#include <optional>
#include <string>
#include <string_view>

#include "update/blocos.hpp"
#include "update/state.hpp"

namespace kelvora {

// The index named `sha_hex` when it is kept and its bytes still have that hash.
std::optional<Indice> indice_guardado(std::string_view sha_hex);
// Keeps an index whose hash the caller checked; a failure only means it is not kept.
void guardar_indice(std::string_view sha_hex, std::string_view bytes);
// Removes the kept indices the state does not name.
void podar_indices(const Estado& estado);

}  // namespace kelvora
