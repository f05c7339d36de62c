// The standard alert dialog: a title, the content and a row of actions at the end, on a
// surface-container-high card with rounded corners.
import QtQuick
import QtQuick.Layouts
import Veyra.Widgets

Rectangle {
    id: box

    property string title
    default property alias content: body.data
    property alias actions: actionRow.data
    property alias actionSpacing: actionRow.spacing

    implicitWidth: Math.max(280, column.implicitWidth + 48)
    implicitHeight: column.implicitHeight + 48
    radius: 28
    color: Theme.surfaceContainerHigh

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16

        Text {
            objectName: "dialogTitle"
            Layout.fillWidth: true
            visible: box.title.length > 0
            text: box.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.headlineSmall
            color: Theme.onSurface
            Accessible.name: text
            Accessible.role: Accessible.Heading
        }
        Item {
            id: body
            Layout.fillWidth: true
            implicitWidth: childrenRect.width
            implicitHeight: childrenRect.height
        }
        RowLayout {
            id: actionRow
            Layout.alignment: Qt.AlignRight
            spacing: 8
        }
    }
}
