/*
 * Sends and receives dictionaries as XML property lists with a length in front, optionally
 * followed by open file descriptors over a socket. The descriptor functions build on the plain
 * ones: the dictionary travels first, and the array inside it tells the receiver how many
 * descriptor messages to read. Both ends must keep that order, or the stream falls out of step.
 */
#include "helper/dictionary_io.h"

#include <unistd.h>

#include <cstring>
#include <new>
#include <vector>

#include "base/errors.h"
#include "base/plist.h"
#include "helper/helper_errors.h"
#include "helper/unix_io.h"

namespace ha {

int WriteDictionaryToDescriptor(const Value& dictionary, int fd) {
  if (!dictionary.isDictionary()) return kParamErr;
  std::optional<Bytes> body = writePropertyList(dictionary, PlistFormat::XML);
  if (!body) return kHelperObjectMissing;
  if (body->empty()) return kParamErr;
  // Tested before the cast to 32 bits, and against the same limit the reader applies, so no frame
  // is sent that the reader would refuse for its length.
  if (body->size() > kMaxFramedDictionaryBytes) return kMemFullErr;
  uint32_t n = uint32_t(body->size());
  // Highest byte first: a body of 300 bytes gets the prefix 00 00 01 2C.
  Bytes frame{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  frame.insert(frame.end(), body->begin(), body->end());
  return MoreUNIXWrite(fd, frame.data(), frame.size());
}

int CopyDictionaryFromDescriptor(int fd, Value* dictionary) {
  uint8_t word[4];
  if (int err = MoreUNIXRead(fd, word, sizeof word)) return err;
  // Each cast comes before its shift, so a first byte of 0x80 or more does not shift into the sign
  // bit of an int. 00 00 01 2C gives 256 + 44 = 300.
  uint32_t n = uint32_t(word[0]) << 24 | uint32_t(word[1]) << 16 | uint32_t(word[2]) << 8 | word[3];
  if (n == 0) return kParamErr;
  if (n > kMaxFramedDictionaryBytes) return kMemFullErr;
  Bytes body;
  try {
    body.resize(n);
  } catch (const std::bad_alloc&) {
    return kMemFullErr;
  }
  if (int err = MoreUNIXRead(fd, body.data(), body.size())) return err;
  // Only the XML form is spoken here: the binary reader is not even offered outside input.
  static constexpr char kBinaryMagic[] = "bplist";
  // The length test keeps memcmp inside a body shorter than six bytes.
  if (n >= 6 && memcmp(body.data(), kBinaryMagic, 6) == 0) return kParamErr;
  PlistReadLimits limits;
  limits.maxInputBytes = kMaxFramedDictionaryBytes;
  limits.maxDepth = kMaxFramedDictionaryDepth;
  std::optional<Value> parsed = parsePropertyList(body, nullptr, nullptr, limits);
  if (!parsed) return kHelperObjectMissing;
  if (!parsed->isDictionary()) return kParamErr;
  *dictionary = std::move(*parsed);
  return 0;
}

int WriteDictionaryAndDescriptors(const Value& dictionary, int socket) {
  if (int err = WriteDictionaryToDescriptor(dictionary, socket)) return err;
  // The dictionary is already sent by now, so an error from here on leaves the receiver with fewer
  // descriptors than announced.
  const Value* fds = dictionary.find(kMoreSecDescriptorsKey);
  if (!fds || !fds->isArray()) return 0;
  for (const Value& fd : fds->arrayValue()) {
    if (!fd.isInteger()) return kDarwinEINVAL;
    if (int err = MoreUNIXWriteDescriptor(socket, fd.intValue())) return err;
  }
  return 0;
}

int CopyDictionaryTranslatingDescriptors(int socket, Value* dictionary) {
  Value reply;
  if (int err = CopyDictionaryFromDescriptor(socket, &reply)) return err;
  // This points into `reply`, so `reply` may be moved out only after the array has been replaced.
  Value* announced = reply.find(kMoreSecDescriptorsKey);
  if (!announced) {
    *dictionary = std::move(reply);
    return 0;
  }
  if (!announced->isArray()) return kHelperBadDescriptorList;
  Value::Array received;
  // Only the number of elements matters, since the sender's descriptor numbers mean nothing in
  // this process: an announced [7, 9] may come back as [4, 5].
  for (size_t i = 0; i < announced->count(); ++i) {
    int fd = -1;
    // The caller never sees the descriptors already received, so they are closed here or they
    // would leak.
    if (int err = MoreUNIXReadDescriptor(socket, &fd)) {
      Value soFar = Value::array(std::move(received));
      MoreSecCloseDescriptorArray(&soFar);
      return err;
    }
    received.push_back(Value(int32_t(fd)));
  }
  *announced = Value::array(std::move(received));
  *dictionary = std::move(reply);
  return 0;
}

void MoreSecCloseDescriptorArray(const Value* descriptors) {
  if (!descriptors || !descriptors->isArray()) return;
  for (const Value& fd : descriptors->arrayValue())
    if (fd.isInteger()) ::close(fd.intValue());
}

int MoreSecGetErrorFromResponse(const Value* reply) {
  if (!reply) return -1;
  const Value* number = reply->find(kMoreSecErrorNumberKey);
  // A reply without a numeric entry counts as an error, not as success.
  if (!number || !number->isNumber()) return kHelperObjectMissing;
  return number->intValue();
}

}  // namespace ha
