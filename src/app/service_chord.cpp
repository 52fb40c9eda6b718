/*
 * Keeps the set of F9, F11 and F12 keys now down by watching every event the application delivers,
 * and empties it whenever the application stops being active.
 */
#include "app/service_chord.h"

#include <QApplication>
#include <QKeyEvent>

namespace kpx::app {

ServiceChord::ServiceChord(QObject* parent) : QObject(parent) {
  qApp->installEventFilter(this);
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state != Qt::ApplicationActive) down.clear();
  });
}

bool ServiceChord::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (type == QEvent::KeyPress || type == QEvent::KeyRelease) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const int code = key->key();
    if (!key->isAutoRepeat() && (code == Qt::Key_F9 || code == Qt::Key_F11 || code == Qt::Key_F12)) {
      if (type == QEvent::KeyPress) {
        down.insert(code);
      } else {
        down.erase(code);
      }
    }
  }
  // Watches without consuming, so each key still reaches its widget.
  return QObject::eventFilter(watched, event);
}

}  // namespace kpx::app
