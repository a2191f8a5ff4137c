#pragma once
// The helper tool's request and reply dictionaries, and the one validation that the caller
// (before sending) and the tool (before acting) both apply.
//
// Tasks and their exact key sets:
//   1, 2  load, unload     task, folder, optionKeyDown, filename
//   3, 4  start, stop      task, label
//   5     read a value     task, key, applicationID, userName, hostName
//   6     write a value    the keys of 5, and "value" (absent: remove the key)
//   7     read every value task, applicationID, userName, hostName; the reply holds the
//                          domain's values as one dictionary under "values"
// Beyond types and lengths, "filename", "label" and "applicationID" must be plain names
// ([A-Za-z0-9._-], starting with a letter or digit): the tool joins them to folders as
// root, where "../" would reach any file. "key" may not be "returnString" or a reserved key
// of the framework, since task 5 answers the value under it.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/value.h"

namespace ha {

inline constexpr const char* kHelperTaskKey = "task";
inline constexpr const char* kHelperFolderKey = "folder";
inline constexpr const char* kHelperOptionKeyDownKey = "optionKeyDown";
inline constexpr const char* kHelperFilenameKey = "filename";
inline constexpr const char* kHelperLabelKey = "label";
inline constexpr const char* kHelperPrefKeyKey = "key";
inline constexpr const char* kHelperApplicationIDKey = "applicationID";
inline constexpr const char* kHelperUserNameKey = "userName";
inline constexpr const char* kHelperHostNameKey = "hostName";
inline constexpr const char* kHelperValueKey = "value";
inline constexpr const char* kHelperValuesKey = "values";

inline constexpr const char* kHelperReturnStringKey = "returnString";
inline constexpr const char* kHelperTaskSuccessful = "Task was successful";
inline constexpr const char* kHelperErrorMarker = "HalvoAgentError:";

// The tasks, by the numbers the request carries.
enum class HelperTask : int32_t {
  LoadJob = 1,
  UnloadJob = 2,
  StartJob = 3,
  StopJob = 4,
  ReadValue = 5,
  WriteValue = 6,
  ReadDomain = 7,
};

// A request that names `task` and nothing else yet.
Value helperRequest(HelperTask task);
// The task of a request that passed isValidHelperRequest.
HelperTask helperTaskOf(const Value& request);

// Longest "filename" or "label", in UTF-16 units as the caller counts them.
inline constexpr size_t kHelperMaxNameCharacters = 1024;
// Longest file name the tool makes of a name, its suffix included.
inline constexpr size_t kHelperMaxFileNameBytes = 255;

// Whether the request may be sent and served; the reason for a refusal in *reason.
bool isValidHelperRequest(const Value& request, std::string* reason = nullptr);
// The tool's answer to its own validation: 0, or 1000.
int helperToolValidationResult(const Value& request);
// What the caller answers itself instead of sending a request that fails validation.
Value helperCallerRefusal();
// A failed task's "returnString": the marker, then why the task failed (for the person who
// asked). Callers read it with parseHelperReply (helper_reply.h).
std::string helperErrorReturnString(const std::string& reason);

// A plain name as above whose file name, `suffix` appended, fits kHelperMaxFileNameBytes.
bool isPlainHelperName(std::string_view name, std::string_view suffix);

}  // namespace ha
