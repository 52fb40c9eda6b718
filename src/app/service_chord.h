#pragma once

#include <QObject>
#include <set>

namespace kpx::app {

// Whether the service chord F9+F11+F12 is held. Qt has no keyboard-state query, so the three
// keys are followed application-wide as they go down and up; auto-repeat is ignored, and all are
// forgotten when the application loses focus (their releases would go elsewhere).
class ServiceChord : public QObject {
  Q_OBJECT

 public:
  explicit ServiceChord(QObject* parent = nullptr);
  bool Held() const { return down.size() == 3; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::set<int> down;
};

}  // namespace kpx::app
