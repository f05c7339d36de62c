// The memory card's wave: a filled sine wave over a baseline at a third of the height, moving
// one cycle every `period` ms for as long as it lives. `heightFactor` is the number of
// cycles across the width (0.35 and 0.9 on the memory card).
import QtQuick
import Veyra.Widgets

WaveCanvas {
    id: wave
    property real heightFactor: 1
    property int period: 2000

    waveCount: heightFactor
    amplitude: 12

    NumberAnimation on value {
        from: 0
        to: 1
        duration: wave.period
        loops: Animation.Infinite
        running: true
    }
}
