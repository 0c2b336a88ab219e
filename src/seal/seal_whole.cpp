// The one-shot seal, in a file of its own: the programs stream, so the linker
// leaves it out of them.
#include "seal/seal.h"

namespace mappack {

Result<Bytes> encryptZipAESGCM(ByteView zipData, const SealingKey& key) {
    auto sealer = PackageSealer::begin(key);
    if (!sealer) return passUp(sealer);
    if (auto r = sealer->checkRoom(zipData.size()); !r) return passUp(r);
    Bytes out;
    out.reserve(zipData.size() + SealOverhead);
    auto header = sealer->header();
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), zipData.begin(), zipData.end());
    if (auto r = sealer->sealInPlace(std::span(out).subspan(header.size())); !r) return passUp(r);
    auto tag = sealer->finish();
    if (!tag) return passUp(tag);
    out.insert(out.end(), tag->begin(), tag->end());
    return out;
}

}  // namespace mappack
