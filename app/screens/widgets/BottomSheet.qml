// The modal bottom sheet of the mobile width: the body over the full width with a drag handle;
// a tap outside or a drag down closes it with no value.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets

Popup {
    id: sheet
    objectName: "bottomSheet"

    property bool scrollControlled: true
    // No panel and no handle of its own: the body draws them.
    property bool bare: false
    default property alias content: holder.data
    readonly property Item holderItem: holder
    property var result: undefined
    property bool closing: false
    signal finished(var result)

    function closeWith(value) {
        if (closing)
            return
        closing = true
        result = value
        close()
    }

    x: 0
    width: parent ? parent.width : 0
    height: Math.min(implicitHeight, parent ? parent.height * (scrollControlled ? 1 : 9 / 16) : 0)
    y: parent ? parent.height - height : 0
    implicitHeight: holder.childrenRect.height + holder.y
    padding: 0
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.54) }

    enter: Transition {
        NumberAnimation { property: "y"; from: sheet.parent.height; duration: 250; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "y"; to: sheet.parent.height; duration: 200 }
    }

    background: Rectangle {
        color: sheet.bare ? "transparent" : Theme.surfaceContainerLow
        radius: 28
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 28; color: parent.color }
    }

    contentItem: Item {
        readonly property bool isAppRoute: true
        readonly property bool canPop: true
        function close(value) { sheet.closeWith(value) }
        Accessible.role: Accessible.Pane

        Rectangle {
            objectName: "dragHandle"
            visible: !sheet.bare
            anchors.horizontalCenter: parent.horizontalCenter
            y: 10
            width: 32
            height: 4
            radius: 2
            color: Theme.onSurfaceVariant
            opacity: 0.4
        }
        DragHandler {
            target: null
            yAxis.enabled: true
            xAxis.enabled: false
            onActiveChanged: if (!active && centroid.position.y - centroid.pressPosition.y > 80) sheet.closeWith(undefined)
        }
        Item {
            id: holder
            y: sheet.bare ? 0 : 28
            width: parent.width
            height: parent.height - y
            clip: true
        }
    }

    onClosed: {
        finished(result)
        destroy()
    }
}
