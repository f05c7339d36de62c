// An entrance, once per creation: a 300 ms ease-in-out clock drives the shared fade-and-grow
// box (AppearTransition).
import QtQuick
import Veyra.Widgets

AppearTransition {
    id: root
    readonly property int runs: entrance.runs
    progress: 0

    NumberAnimation {
        id: entrance
        property int runs: 0
        target: root
        property: "progress"
        from: 0
        to: 1
        duration: 300
        easing.type: Easing.BezierSpline
        easing.bezierCurve: MotionCurves.easeInOut
        onStarted: runs++
    }
    Component.onCompleted: entrance.start()
}
