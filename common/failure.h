#pragma once

#include <QString>

#include <stdexcept>
#include <string>

// A failure inside a handler. Each handler guards its body and decides what a
// failure means there: ignored, a status text, or a failure answer on the wire.
// Nothing is ever thrown out of a handler into the event loop.
class Failure : public std::runtime_error
{
public:
    explicit Failure(const std::string &what) : std::runtime_error(what) {}
    explicit Failure(const char *what) : std::runtime_error(what) {}
    explicit Failure(const QString &what) : std::runtime_error(what.toStdString()) {}
};
