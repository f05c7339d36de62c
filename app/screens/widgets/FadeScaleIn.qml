// An entrance, once per creation: over 300 ms (ease-in-out) the content fades in during the
// first 30 % and grows from 0.7 to 1 along (0, 0, 0.2, 1).
import QtQuick
import Veyra.Widgets

Item {
    id: root
    default property alias content: box.data
    property real progress: 0
    readonly property int runs: entrance.runs

    implicitWidth: box.childrenRect.width
    implicitHeight: box.childrenRect.height

    NumberAnimation {
        id: entrance
        property int runs: 0
        target: root
        property: "progress"
        from: 0
        to: 1
        duration: 300
        easing.type: Easing.BezierSpline
        easing.bezierCurve: Motion.easeInOut
        onStarted: runs++
    }
    Component.onCompleted: entrance.start()

    Item {
        id: box
        anchors.fill: parent
        opacity: Math.min(1, root.progress / 0.3)
        scale: 0.7 + 0.3 * Motion.valueAt("fadeScaleGrow", root.progress)
    }
}
