#pragma once
// What the volume model's tests share: texts that show their keys, a wait for work the
// model queues, and a fake manager holding one volume.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "pane/model/volume_specifier.h"
#include "support/fake_file_manager.h"

namespace ha::test {

// Each text is its key; the size format shows its three arguments between bars.
inline void useKeyTexts() {
  pane::setVolumeModelTextLookup([](const std::string& key) -> std::string {
    return key == "VOLUME_SIZE_FORMAT" ? "%@|%@|%@" : key;
  });
}

// Polls until `done` holds; queued work on a loaded machine may take a while.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::shared_ptr<FakeFileManager> fakeWith(std::vector<FakeVolume> volumes, bool connected = true) {
  FakeFileManager::Script script;
  script.volumes = std::move(volumes);
  auto fm = std::make_shared<FakeFileManager>(std::move(script));
  if (connected) fm->connect();
  return fm;
}

inline FakeVolume dataVolume() {
  FakeVolume v;
  v.root = "/media/data";
  v.name = "Data";
  v.extendedAttributes = pane::kVolParmSymbolicLinks;
  v.diskInformation = Value(Value::Dictionary{
      {"DAVolumeUUID", Value("6F1B0A52-1D0C-4C3B-9E55-0A9C6E1F7A11")},
      {"DAMediaUUID", Value("0B7E2C11-7A3D-4E4F-8C21-5D6E7F809A1B")},
      {"DADeviceModel", Value("Samsung SSD 870")},
      {"DADeviceProtocol", Value("SATA")},
      {"DAVolumeName", Value("Data")},
      {"isSSD", Value::boolean(true)},
      {"isAPFS", Value::boolean(false)},
      {"isCoreStorage", Value::boolean(false)},
      {"isEncrypted", Value::boolean(false)},
      {"isDiskImage", Value::boolean(false)}});
  return v;
}

}  // namespace ha::test
