// A modal sheet from the right edge over a dimmed (optionally blurred) window. Tapping the
// barrier closes it with no value; close(value) closes it with one. The content item is a
// route (isAppRoute), so frames inside close it as their back action.
import QtQuick
import QtQuick.Controls
import Qt5Compat.GraphicalEffects
import Veyra.Widgets

Popup {
    id: sheet
    objectName: "sideSheet"

    property real sheetWidth: 320
    property real barrier: SheetLayout.sideSheetBarrier  // opacity of the black barrier
    property bool blur: false
    property Item blurSource: null
    property string label
    default property alias content: panel.content
    property real routeValue: 0
    readonly property Item panelItem: panel
    readonly property real barrierOpacity: SheetLayout.barrierOpacity(barrier, routeValue)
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
    y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    padding: 0
    modal: true
    dim: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    background: null

    enter: Transition {
        NumberAnimation { property: "routeValue"; from: 0; to: 1; duration: 300 }
    }
    exit: Transition {
        NumberAnimation { property: "routeValue"; to: 0; duration: 250 }
    }

    Overlay.modal: Item {
        objectName: "sideSheetBarrier"
        Loader {
            anchors.fill: parent
            active: sheet.blur && sheet.blurSource !== null
            sourceComponent: GaussianBlur {
                objectName: "sideSheetBlur"
                source: ShaderEffectSource { sourceItem: sheet.blurSource; live: true }
                deviation: SheetLayout.blurDeviation
                radius: 2 * SheetLayout.blurDeviation
                samples: 4 * SheetLayout.blurDeviation + 1
            }
        }
        Rectangle {
            anchors.fill: parent
            color: Qt.rgba(0, 0, 0, sheet.barrierOpacity)
        }
    }

    contentItem: Item {
        id: routeItem
        readonly property bool isAppRoute: true
        readonly property bool canPop: true
        function close(value) { sheet.closeWith(value) }

        Accessible.role: Accessible.Pane
        Accessible.name: sheet.label

        MouseArea {
            objectName: "barrierTap"
            anchors.fill: parent
            onClicked: sheet.closeWith(undefined)
            Accessible.name: "Dismiss"
            Accessible.role: Accessible.Button
        }
        SideSheetBody {
            id: panel
            objectName: "sideSheetBody"
            width: sheet.sheetWidth
            routeValue: sheet.routeValue
        }
    }

    onClosed: {
        finished(result)
        destroy()
    }
}
