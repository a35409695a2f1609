#include "backend/artifact/cut_range.h"

#include <algorithm>

#include "backend/artifact/artifact_reader.h"
#include "backend/artifact/artifact_writer.h"
#include "backend/artifact/publish.h"

namespace quorvane::backend::artifact {

std::expected<crypto::Blake3Digest, BackendError> cut_range(const std::filesystem::path& whole,
                                                            const std::filesystem::path& out,
                                                            const ArtifactKey& wanted) {
  auto art = Artifact::open_typed(whole);
  if (!art) return std::unexpected(BackendError(art.error().refusal()));
  const Layout& layout = art->layout();
  ArtifactKey whole_key = wanted;
  whole_key.blocks = {0, layout.blocks};
  if (auto r = ArtifactKey::check(whole_key, layout.header); !r) {
    return std::unexpected(BackendError(r.error()));
  }
  const uint32_t first = wanted.blocks[0];
  const uint32_t end = wanted.blocks[1];
  if (!(first < end && end <= layout.blocks)) {
    return std::unexpected(BackendError(ArtifactError{ArtifactError::Stale{"blocks", false}}));
  }
  auto header = header_json(layout.header, wanted, mlx_version_of(layout.header));
  if (!header) return std::unexpected(header.error());
  std::vector<const Entry*> picked;
  for (size_t i : file_order(layout.entries)) {
    const Entry& e = layout.entries[i];
    if (e.block >= first && e.block < end) picked.push_back(&e);
  }
  auto publish = Publish::create(out);
  if (!publish) return std::unexpected(BackendError(publish.error()));
  auto writer = ArtifactWriter<Publish>::begin(std::move(*publish), *header);
  if (!writer) return std::unexpected(writer.error());
  auto bytes = art->bytes();
  for (const Entry* e : picked) {
    TensorSpec spec{e->name, e->shape, e->block, kind_tag(e->kind)};
    if (auto r = writer->write_tensor(spec, bytes.subspan(e->offset, e->length)); !r) {
      return std::unexpected(r.error());
    }
  }
  auto done = std::move(*writer).finish(layout.blocks);
  if (!done) return std::unexpected(done.error());
  if (auto r = std::move(done->first).commit(); !r) return std::unexpected(BackendError(r.error()));
  return done->second;
}

}  // namespace quorvane::backend::artifact
