// Shows `sourceComponent`; when it changes, the old child fades out over the first 30 % of
// 300 ms and the new one fades and scales in (0.92 to 1) over the rest (fade-through), on a
// transparent fill. Each child sits at the start of the vertical centre line.
import QtQuick
import Veyra.Widgets

Item {
    id: root
    property Component sourceComponent
    property int duration: 300
    readonly property Item item: current.item

    property Loader current: first
    property Loader leaving: second
    implicitWidth: current.item ? (current.item.implicitWidth || current.item.width) : 0
    implicitHeight: current.item ? (current.item.implicitHeight || current.item.height) : 0

    Component.onCompleted: first.sourceComponent = sourceComponent
    onSourceComponentChanged: {
        if (current.sourceComponent === sourceComponent) return
        const next = current === first ? second : first
        leaving = current
        current = next
        fadeOut.restart()
        next.opacity = 0
        next.scale = 0.92
        next.sourceComponent = sourceComponent
        fadeIn.restart()
    }

    Loader { id: first; anchors.left: parent.left; anchors.verticalCenter: parent.verticalCenter }
    Loader { id: second; anchors.left: parent.left; anchors.verticalCenter: parent.verticalCenter }

    SequentialAnimation {
        id: fadeOut
        NumberAnimation { target: root.leaving; property: "opacity"; to: 0; duration: root.duration * 0.3 }
        ScriptAction { script: { root.leaving.sourceComponent = null; root.leaving.opacity = 1 } }
    }
    SequentialAnimation {
        id: fadeIn
        PauseAnimation { duration: root.duration * 0.3 }
        ParallelAnimation {
            NumberAnimation { target: root.current; property: "opacity"; to: 1; duration: root.duration * 0.7; easing.type: Easing.OutCubic }
            NumberAnimation { target: root.current; property: "scale"; to: 1; duration: root.duration * 0.7; easing.type: Easing.OutCubic }
        }
    }
}
