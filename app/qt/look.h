// What the app's views share of their look: the app's icon, the two icons of
// the panel, and the accent colour for warnings and main buttons.
#pragma once

#include <QColor>
#include <QIcon>

namespace quellmark::app {

namespace Icons {

// The panel's shield ("MenuIcon"), drawn from its vector image at any size
// and scale in the colour of the desktop's text, with a thin edge of the
// opposite brightness so that it reads on light and dark panels alike.
// Marked as a mask, which macOS's menu bar uses to tint it; other panels
// ignore the mark. Where the desktop's icon theme has "quellmark-symbolic"
// (an installed app), the panel may take the icon by that name and tint it
// itself.
const QIcon& menu();
// The sign shown while a program is paused: a warning triangle in the accent
// colour with a white mark, the app's own image rather than the theme's.
const QIcon& attention();
// The app's own icon in colour, for its windows and its desktop entry.
const QIcon& app();

// What the two panel icons say to assistive technology.
inline constexpr const char* kMenuDescription = "Quellmark";
inline constexpr const char* kAttentionDescription = "Quellmark paused a program";

}  // namespace Icons

// The accent colour: sRGB red 0.784, green 0.216, blue 0.118.
const QColor& brick();

}  // namespace quellmark::app
