#include "monitor/agent_state_reader.h"

#include <fcntl.h>

#include <span>
#include <utility>

#include "agent/running_summary.h"
#include "base/plist.h"
#include "platform/file_utilities.h"
#include "platform/status_file_io.h"

namespace ha {

namespace {

// The summary in the file, or nothing (see the header).
std::optional<Value> readSummary(const std::string& path, double lockBound) {
  StatusFileLock lock(path, StatusFileLock::Mode::Shared, lockBound);  // read anyway after the bound
  std::string why;
  auto text = readSmallRegularFile(AT_FDCWD, path.c_str(), kMaxStatusFileBytes, &why);
  if (!text) return std::nullopt;
  PlistReadLimits limits;
  limits.maxInputBytes = kMaxStatusFileBytes;
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size());
  auto summary = parsePropertyList(bytes, nullptr, nullptr, limits);
  if (!summary || !summary->isDictionary() || !summary->find(summarykey::kRunStat)) return std::nullopt;
  return summary;
}

}  // namespace

AgentStateReader::AgentStateReader(std::string statusFilePath, double lockBound)
    : path_(std::move(statusFilePath)), lockBound_(lockBound) {}

std::shared_ptr<const AgentState> AgentStateReader::agentState() {
  if (!changed_) return cached_;
  cached_.reset();
  // Cleared before the read: a replacement during it marks the file again.
  changed_ = false;
  auto summary = readSummary(path_, lockBound_);
  if (!summary) {
    changed_ = true;
    return nullptr;
  }
  cached_ = std::make_shared<const AgentState>(AgentState::fromSummary(*summary));
  wasLoaded_ = true;
  return cached_;
}

}  // namespace ha
