#pragma once
// The lock button's padlock: the icon theme's "changes-prevent" (closed) or "changes-allow"
// (open), or one drawn here when the theme has none, so that the button always shows a lock.
#include <QIcon>

namespace ha {

QIcon padlockIcon(bool open);

}  // namespace ha
