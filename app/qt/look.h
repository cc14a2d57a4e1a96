// What the app's views share of their look: the two menu-bar icons and the
// accent colour for warnings and main buttons.
#pragma once

#include <QColor>
#include <QIcon>

namespace quellmark::app {

namespace Icons {

// The app's "MenuIcon" image; without it the desktop's shield symbol; without
// that an empty icon. Drawn as a mask, so the panel tints it for light and
// dark themes.
const QIcon& menu();
// The warning sign shown while a program is paused; the menu icon where the
// desktop has no warning symbol.
const QIcon& attention();

// What the two icons say to assistive technology.
inline constexpr const char* kMenuDescription = "Quellmark";
inline constexpr const char* kAttentionDescription = "Quellmark paused a program";

}  // namespace Icons

// The accent colour: sRGB red 0.784, green 0.216, blue 0.118.
const QColor& brick();

}  // namespace quellmark::app
