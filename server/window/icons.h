#pragma once

#include <QIcon>
#include <QString>

// A picture for a button: the desktop theme's icon of that name, or a small
// one painted here where the theme has none (a bare desktop, headless).
// Kinds: "add", "delete", "edit", "save", "first", "prior", "next", "last",
// "exit", "search", "settings", "about".
QIcon ButtonIcon(const QString &kind);
