// A card's header line: the icon and the label (one line, cut with an ellipsis, the full label
// in a tooltip) in the on-surface-variant colour on the left, the actions on the right.
import QtQuick
import Veyra.Widgets
import QtQuick.Layouts

Item {
    id: root
    property string label
    property string icon             // glyph text (Icons.glyph(...))
    property alias actions: actionRow.data
    property real padding: 16
    property real topPadding: padding
    property real bottomPadding: padding
    property real leftPadding: padding
    property real rightPadding: padding

    implicitHeight: row.implicitHeight + topPadding + bottomPadding
    implicitWidth: row.implicitWidth + leftPadding + rightPadding
    Accessible.role: Accessible.Heading
    Accessible.name: label

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.topMargin: root.topPadding
        anchors.bottomMargin: root.bottomPadding
        anchors.leftMargin: root.leftPadding
        anchors.rightMargin: root.rightPadding
        spacing: 0

        Text {
            visible: root.icon !== ""
            text: root.icon
            font.family: Icons.family
            font.pixelSize: 24
            color: Theme.onSurfaceVariant
            Layout.alignment: Qt.AlignVCenter
        }
        Item {
            visible: root.icon !== ""
            implicitWidth: 8
        }
        TooltipText {
            text: root.label
            font: Theme.titleSmall
            color: Theme.onSurfaceVariant
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
        }
        Row {
            id: actionRow
            spacing: 0
            Layout.alignment: Qt.AlignVCenter
        }
    }
}
