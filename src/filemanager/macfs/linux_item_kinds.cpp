// Kind strings through GIO and shared-mime-info.
#include <gio/gio.h>

#include <memory>

#include "base/errors.h"
#include "filemanager/macfs/linux_store.h"

namespace ha::macfs {
namespace {

// Gives the text describing an item's kind: GIO finds the content type, from the item itself or
// from an extension alone, and its description becomes the answer. GObjects are released through
// this deleter, which drops one reference, while GLib strings and errors are freed by hand.
template <class T>
struct GObjectDeleter {
  void operator()(T* p) const { g_object_unref(p); }
};

// The Darwin errno of a GIO error.
int darwinCodeOf(const GError* error) {
  // Codes are numbered separately in each error domain, so one from another domain must not reach
  // the switch.
  if (!error || error->domain != G_IO_ERROR) return kDarwinEIO;
  switch (error->code) {
    case G_IO_ERROR_NOT_FOUND:
      return kDarwinENOENT;
    case G_IO_ERROR_PERMISSION_DENIED:
      return kDarwinEACCES;
    case G_IO_ERROR_NOT_DIRECTORY:
      return kDarwinENOTDIR;
    case G_IO_ERROR_FILENAME_TOO_LONG:
      return kDarwinENAMETOOLONG;
    case G_IO_ERROR_INVALID_FILENAME:
    case G_IO_ERROR_INVALID_ARGUMENT:
      return kDarwinEINVAL;
    default:
      return kDarwinEIO;
  }
}

}  // namespace

Result<std::string> LinuxStore::kindString(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Failure{kDarwinEINVAL};
  std::unique_ptr<GFile, GObjectDeleter<GFile>> file(g_file_new_for_path(path.c_str()));
  GError* error = nullptr;
  std::unique_ptr<GFileInfo, GObjectDeleter<GFileInfo>> info(g_file_query_info(
      file.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, &error));
  if (!info) {
    // Read before g_clear_error frees the error.
    const int code = darwinCodeOf(error);
    g_clear_error(&error);
    return Failure{code};
  }
  // This string belongs to info: it is not freed here.
  const char* type = g_file_info_get_content_type(info.get());
  if (!type) return Failure{kDarwinEIO};
  gchar* description = g_content_type_get_description(type);
  // A type without a description is shown by its own name.
  std::string kind = description ? description : type;
  g_free(description);
  return kind;
}

std::string LinuxStore::kindForExtension(const std::string& extension) {
  // Only the name is given to the guess, no contents: "txt" asks about "document.txt", an empty
  // extension about plain "document".
  const std::string name = "document" + (extension.empty() ? std::string() : "." + extension);
  gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, nullptr);
  gchar* description = type ? g_content_type_get_description(type) : nullptr;
  std::string kind = description ? description : "document";
  g_free(description);
  g_free(type);
  return kind;
}

}  // namespace ha::macfs
