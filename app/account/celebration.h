// The celebration's particles and its ticker: two seeded confetti emitters (pure steps, no
// drawing) and the 33 ms ticker on the App's clock that fires their bursts for 60 ticks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "app/controller/clock.h"

namespace veyra::app::account {

struct EmitterSettings {
  int particleCount = 5;
  double angle = 60;  // degrees, counter-clockwise from the right
  double spread = 55;
  double startVelocity = 45;
  double decay = 0.9;
  double gravity = 1;
  double drift = 0;
  bool flat = false;
  int ticks = 200;  // a particle's life in steps
  double originX = 0, originY = 0.5;
  std::array<std::uint32_t, 6> colors{0xFF26CCFF, 0xFFA25AFD, 0xFFFF5E7E,
                                      0xFFFCFF42, 0xFFFFA62D, 0xFFFF36FF};
  double scalar = 1;
};
EmitterSettings leftEmitterSettings();
EmitterSettings rightEmitterSettings();

struct Particle {
  double x = 0, y = 0;  // pixels
  double velocity = 0;
  double angle = 0;  // radians of travel
  double wobble = 0, wobbleSpeed = 0, tiltAngle = 0;
  double tick = 0, totalTicks = 1;
  std::uint32_t color = 0;
  double size = 0;
  // 1 when launched, 0 when gone.
  double opacity() const { return 1 - tick / totalTicks; }
};

class ConfettiEmitter {
 public:
  ConfettiEmitter(EmitterSettings settings, std::uint32_t seed);
  // Launches `particleCount` particles from the origin in an area of `width` by `height`.
  void burst(double width, double height);
  // Moves every particle one step; a particle past its life is dropped.
  void step();
  const std::vector<Particle>& particles() const { return particles_; }
  int bursts() const { return bursts_; }
  const EmitterSettings& settings() const { return settings_; }

 private:
  EmitterSettings settings_;
  std::mt19937 random_;
  std::vector<Particle> particles_;
  int bursts_ = 0;
};

// The celebration's run: start() resets it (a running one restarts); each 33 ms tick counts;
// ticks 1 to 59 create the two emitters (first tick, with their first burst) or fire one more
// burst each; tick 60 ends the bursts. Particles step on every tick while the run is shown.
class CelebrationRun {
 public:
  static constexpr controller::Millis kTick{33};
  static constexpr int kTickLimit = 60;

  explicit CelebrationRun(controller::Clock& clock, std::uint32_t seed = 1);
  void start(double width, double height);
  // Stops the ticker (the layer went away).
  void stop();
  void resize(double width, double height) { width_ = width, height_ = height; }

  int tickCount() const { return ticks_; }
  bool finished() const { return finished_; }
  bool running() const { return timer_ != nullptr; }
  const ConfettiEmitter* left() const { return left_.get(); }
  const ConfettiEmitter* right() const { return right_.get(); }
  // Called after every tick, to repaint.
  void onTick(std::function<void()> fn) { onTick_ = std::move(fn); }

 private:
  void Tick();

  controller::Clock& clock_;
  std::uint32_t seed_;
  std::unique_ptr<controller::Timer> timer_;
  std::unique_ptr<ConfettiEmitter> left_, right_;
  int ticks_ = 0;
  bool finished_ = false;
  double width_ = 0, height_ = 0;
  std::function<void()> onTick_;
};

}  // namespace veyra::app::account
