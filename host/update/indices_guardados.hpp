#pragma once
// The chunk indices of the installed files, kept in the data folder under
// "indices/XX/<sha256>" (a KVINDC02 index's chunk table beside it, under its own
// hash): a run that resumes plans without fetching them again, a repair checks a
// large file by its chunks on every core, and an update reads the installed
// file's chunks by offset, without asking the server again. Only what the state
// names is kept.
#include <optional>
#include <string>
#include <string_view>

#include "update/blocos.hpp"
#include "update/state.hpp"

namespace kelvora {

// The bytes kept under `sha_hex` when they still have that hash.
std::optional<std::string> bytes_guardados(std::string_view sha_hex);
// The index named `sha_hex`, its chunks listed: a KVINDC02 index only with its
// chunk table kept too (else nothing, as if the index were not kept).
std::optional<Indice> indice_guardado(std::string_view sha_hex);
// The index named `sha_hex` as runs of the file that each carry their whole
// SHA-256, for checking the file by pieces: a KVINDC02 index's frames (its table
// is not needed; a first install keeps none), a KVINDC01 index's chunks.
std::optional<Indice> trechos_guardados(std::string_view sha_hex);
// Keeps an index or a chunk table whose hash the caller checked; a failure only
// means it is not kept.
void guardar_indice(std::string_view sha_hex, std::string_view bytes);
// Removes the kept indices the state (with `acrescimos`, as it was saved) does
// not name, and the chunk tables of none of those it names.
void podar_indices(const Estado& estado, const Acrescimos& acrescimos = {});

}  // namespace kelvora
