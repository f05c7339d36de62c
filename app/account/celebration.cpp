/*
 * Runs a confetti celebration fed from two mirrored sources. start() drops the old emitters and
 * arms a one-shot timer. Each tick arms the next one, steps the existing emitters, then fires a
 * burst from both until the tick limit ends the bursts. Ticking goes on after that, so particles
 * already launched keep moving until they expire or stop() is called.
 */
#include "app/account/celebration.h"

#include <cmath>
#include <numbers>

namespace veyra::app::account {
namespace {

double Radians(double degrees) { return degrees * std::numbers::pi / 180; }

}  // namespace

EmitterSettings leftEmitterSettings() { return EmitterSettings{}; }

// Mirrors the left emitter: it starts at the right edge, and 120 degrees is 60 reflected about the
// vertical.
EmitterSettings rightEmitterSettings() {
  EmitterSettings s;
  s.angle = 120;
  s.originX = 1;
  return s;
}

ConfettiEmitter::ConfettiEmitter(EmitterSettings settings, std::uint32_t seed)
    : settings_(settings), random_(seed) {}

void ConfettiEmitter::burst(double width, double height) {
  std::uniform_real_distribution<double> unit(0, 1);
  for (int i = 0; i < settings_.particleCount; ++i) {
    Particle p;
    p.x = settings_.originX * width;
    p.y = settings_.originY * height;
    // Upward on screen is negative y: the angle is measured counter-clockwise.
    p.angle = -Radians(settings_.angle) + Radians(settings_.spread) * (unit(random_) - 0.5);
    // Gives 0.5 to 1.5 times the start velocity, so 22.5 to 67.5 for the default 45.
    p.velocity = settings_.startVelocity * 0.5 + unit(random_) * settings_.startVelocity;
    p.wobble = unit(random_) * 10;
    p.wobbleSpeed = std::min(0.11, unit(random_) * 0.1 + 0.05);
    p.tiltAngle = (unit(random_) * 0.5 + 0.25) * std::numbers::pi;
    p.totalTicks = settings_.ticks;
    // The modulo keeps the index in range should the scaled random number round up to the size.
    p.color = settings_.colors[std::size_t(unit(random_) * settings_.colors.size()) %
                               settings_.colors.size()];
    p.size = 8 * settings_.scalar;
    particles_.push_back(p);
  }
  ++bursts_;
}

void ConfettiEmitter::step() {
  for (auto& p : particles_) {
    p.x += std::cos(p.angle) * p.velocity + settings_.drift;
    p.y += std::sin(p.angle) * p.velocity + 3 * settings_.gravity;
    p.velocity *= settings_.decay;
    if (!settings_.flat) {
      p.wobble += p.wobbleSpeed;
      p.tiltAngle += 0.1;
    }
    p.tick += 1;
  }
  std::erase_if(particles_, [](const Particle& p) { return p.tick >= p.totalTicks; });
}

CelebrationRun::CelebrationRun(controller::Clock& clock, std::uint32_t seed)
    : clock_(clock), seed_(seed) {}

void CelebrationRun::start(double width, double height) {
  timer_.reset();
  left_.reset();
  right_.reset();
  ticks_ = 0;
  finished_ = false;
  width_ = width;
  height_ = height;
  timer_ = clock_.Start(kTick, [this] { Tick(); });
}

void CelebrationRun::stop() {
  timer_.reset();
  finished_ = true;
}

void CelebrationRun::Tick() {
  // Armed before onTick_ runs, so a stop() called from that callback also cancels the next tick.
  timer_ = clock_.Start(kTick, [this] { Tick(); });
  ++ticks_;
  // Stepping comes before the new burst, so fresh particles are first shown at their origin.
  for (auto* e : {left_.get(), right_.get()})
    if (e) e->step();
  if (ticks_ >= kTickLimit) {
    finished_ = true;
  } else if (!finished_) {
    if (!left_) {
      left_ = std::make_unique<ConfettiEmitter>(leftEmitterSettings(), seed_);
      right_ = std::make_unique<ConfettiEmitter>(rightEmitterSettings(), seed_ + 1);
    }
    left_->burst(width_, height_);
    right_->burst(width_, height_);
  }
  if (onTick_) onTick_();
}

}  // namespace veyra::app::account
