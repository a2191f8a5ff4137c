#pragma once
// The full-disk-access assistant's step pictures, drawn rather than loaded: a terminal
// window holding the step's lines, in the window's own type size, so that the commands it
// shows are readable and name the service as it is installed.
#include <QFont>
#include <QPixmap>
#include <string>
#include <vector>

namespace ha {

// The font of the picture's lines: the system's fixed-pitch font at `base`'s size.
QFont assistantPictureFont(const QFont& base);

// At least 360 by 120 pixels, and wide and tall enough for every line in that font; dark
// colours when `dark`. `devicePixelRatio` makes it sharp on scaled screens.
QPixmap drawAssistantStepPicture(const std::vector<std::string>& lines, const QFont& base, bool dark,
                                 qreal devicePixelRatio = 1);

}  // namespace ha
