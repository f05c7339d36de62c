// Shows `sourceComponent`; when it changes, the new child fades in and grows (0.8 to 1) while
// the old one fades away, over 300 ms with linear curves, both scaling about the bottom-right
// corner where they sit.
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
        out.restart()
        next.opacity = 0
        next.scale = 0.8
        next.sourceComponent = sourceComponent
        come.restart()
    }

    Loader { id: first; anchors.right: parent.right; anchors.bottom: parent.bottom; transformOrigin: Item.BottomRight }
    Loader { id: second; anchors.right: parent.right; anchors.bottom: parent.bottom; transformOrigin: Item.BottomRight }

    SequentialAnimation {
        id: out
        ParallelAnimation {
            NumberAnimation { target: root.leaving; property: "opacity"; to: 0; duration: root.duration }
            NumberAnimation { target: root.leaving; property: "scale"; to: 0.8; duration: root.duration }
        }
        ScriptAction { script: { root.leaving.sourceComponent = null; root.leaving.opacity = 1; root.leaving.scale = 1 } }
    }
    ParallelAnimation {
        id: come
        NumberAnimation { target: root.current; property: "opacity"; to: 1; duration: root.duration * 0.3 }
        NumberAnimation { target: root.current; property: "scale"; to: 1; duration: root.duration }
    }
}
