// A section title above a group of rows: the title in the large label style and the primary
// colour, action views at the end; insets 16 left and right, 12 above and below.
import QtQuick
import QtQuick.Layouts
import Veyra.Widgets

Item {
    id: header

    property string title
    property list<Component> actions

    implicitWidth: line.implicitWidth + 32
    implicitHeight: line.implicitHeight + 24

    RowLayout {
        id: line
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 12
        anchors.bottomMargin: 12
        spacing: 8
        Text {
            objectName: "listHeaderTitle"
            Layout.fillWidth: true
            text: header.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font: Theme.labelLarge
            color: Theme.primary
            Accessible.name: text
            Accessible.role: Accessible.Heading
        }
        Repeater {
            model: header.actions
            Loader { required property var modelData; sourceComponent: modelData }
        }
    }
}
