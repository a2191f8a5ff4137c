#pragma once
// The client's attribute dictionaries moved to the file side, where the item stream needs
// them too; this name stays for code that includes it from here.
#include "filemanager/ops/attribute_dictionary.h"
