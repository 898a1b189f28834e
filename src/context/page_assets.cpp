// The embedded-files table: perfect-hash lookup and Brotli decoding.
#include <brotli/decode.h>

#include "context/asset_hash.hpp"
#include "context/config_data.hpp"
#include "context/context.hpp"

namespace lumra::context {

// Finds embedded files in a generated table and unpacks Brotli data. page_assets() fills a
// PageAssets from the generated constants. find() then hashes a key with the stored seed to one
// slot and compares the key held there, while keys() walks the same table past its free slots.
// Table and seed belong together: find() probes no second slot, so a key placed under another seed
// or table size would be missed. brotli_decode() works on its own and shares no state with the
// table.
const AssetEntry* PageAssets::find(std::string_view key) const {
  if (table.empty()) return nullptr;
  const AssetEntry& entry = table[asset_hash(seed, key) % table.size()];
  // Free slots carry an empty key; every real key starts with "/".
  return !entry.key.empty() && entry.key == key ? &entry : nullptr;
}

std::vector<std::string_view> PageAssets::keys() const {
  std::vector<std::string_view> out;
  out.reserve(table.size());
  for (const auto& entry : table)
    if (!entry.key.empty()) out.push_back(entry.key);
  return out;
}

PageAssets page_assets() {
  PageAssets assets;
  assets.table = generated::kSlots;
  assets.seed = generated::kSeed;
  assets.global_script_hashes = generated::kGlobalScriptHashes;
  for (const auto& page : generated::kPageHashes)
    assets.page_script_hashes.emplace_back(page.page, std::vector<std::string_view>(page.hashes.begin(), page.hashes.end()));
  return assets;
}

std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each pass empties up to 16384 bytes, and the decoder advances next_in and available_in itself.
  // A truncated stream ends the loop with a request for more input, which counts as failure below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t buffer[16384];
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Exactly one complete stream: anything after its end is not part of the file.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

}  // namespace lumra::context
