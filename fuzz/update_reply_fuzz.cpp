// Replies of the update script: the reader of their lines and the digest and signature
// checks that judge them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pane/update/download_naming.h"
#include "pane/update/download_signature.h"
#include "pane/update/update_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ha::UpdateSettings settings{"https://updates.example/UC/updatecheck.php", {"updates.example"},
                                           "reply %d\n", "=", "\n", " ", "+", std::nullopt};
  std::string text(reinterpret_cast<const char*>(data), size);
  ha::UpdateReply reply = ha::parseUpdateReply(text);
  (void)ha::updateReplyDigest(settings, ha::updateDigestText(settings, 7, reply.digestLines));
  // The signature check takes four fields of the reply, and each is dereferenced here, so a reply
  // lacking one of them skips it.
  if (reply.version && reply.download && reply.downloadSHA256 && reply.downloadSignature)
    (void)ha::verifyDownloadSignature("", *reply.version, *reply.download, *reply.downloadSHA256, *reply.downloadSignature);
  // Whatever version text a reply carries, the name component made from it must pass the checker
  // for such names; a disagreement between the two functions traps.
  if (reply.version && !ha::isSafeNameComponent(ha::safeNameComponent(*reply.version))) __builtin_trap();
  return 0;
}
