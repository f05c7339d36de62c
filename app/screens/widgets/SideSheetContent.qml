// showSheet's side-sheet content: the sheet header (no leading, the title, the 56 x 56 close
// box) over the body.
import QtQuick
import QtQuick.Layouts
import Veyra.Widgets

ColumnLayout {
    id: sheetContent
    property string title
    property Component body
    anchors.fill: parent
    spacing: 0

    RowLayout {
        objectName: "sheetHeader"
        Layout.fillWidth: true
        Layout.preferredHeight: 56
        spacing: 0
        Text {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            text: sheetContent.title
            font: Theme.titleLarge
            color: Theme.onSurface
            elide: Text.ElideRight
            textFormat: Text.PlainText
        }
        RouteCloseButton {}
    }
    Loader {
        objectName: "sheetBody"
        Layout.fillWidth: true
        Layout.fillHeight: true
        sourceComponent: sheetContent.body
    }
}
