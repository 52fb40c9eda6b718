#pragma once

#include <QObject>
#include <set>

#include "operator/status.h"

namespace kpx::app {

// Whether the service chord F9+F11+F12 is held. Qt has no keyboard-state query, so the three
// keys are followed application-wide as they go down and up; auto-repeat is ignored, and all are
// forgotten when the application loses focus (their releases would go elsewhere).
class ServiceChord : public QObject {
  Q_OBJECT

 public:
  explicit ServiceChord(QObject* parent = nullptr);
  bool Held() const {
    return op::ServiceChordHeld(down.contains(Qt::Key_F9), down.contains(Qt::Key_F11), down.contains(Qt::Key_F12));
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::set<int> down;
};

}  // namespace kpx::app
