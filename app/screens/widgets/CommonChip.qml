// A chip with an avatar icon and a label: type Action calls pressAction when tapped, type
// Delete shows a delete control that calls it.
import QtQuick
import Veyra.Widgets
import QtQuick.Layouts
import QtQuick.Templates as T

T.Control {
    id: chip
    enum ChipType { Action, Delete }
    property string label
    property string avatar                  // glyph text
    property int type: CommonChip.Action
    property var pressAction: null

    readonly property bool isDelete: type === CommonChip.Delete
    readonly property bool active: area.containsMouse || area.pressed || activeFocus
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    leftPadding: 4
    rightPadding: 4
    topPadding: 4
    bottomPadding: 4
    implicitWidth: row.implicitWidth + leftPadding + rightPadding
    implicitHeight: Math.max(32, row.implicitHeight + topPadding + bottomPadding)
    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.onPressAction: activate()
    Keys.onSpacePressed: activate()
    Keys.onReturnPressed: activate()

    function activate() {
        if (pressAction) pressAction()
    }

    background: Rectangle {
        radius: 8
        color: "transparent"
        border.width: 1
        border.color: CardStyle.border(false, chip.active, Theme.primary, Theme.onSurface)
        antialiasing: true
        Rectangle {
            anchors.fill: parent
            radius: 8
            color: Theme.onSurface
            opacity: area.pressed ? 0.10 : chip.active ? 0.08 : 0
        }
        MouseArea {
            id: area
            anchors.fill: parent
            hoverEnabled: true
            enabled: !chip.isDelete
            onClicked: chip.activate()
        }
    }

    contentItem: RowLayout {
        id: row
        spacing: 4
        Text {
            visible: chip.avatar !== ""
            text: chip.avatar
            font.family: Icons.family
            font.pixelSize: 18
            color: Theme.primary
            Layout.leftMargin: 4
        }
        Text {
            text: chip.label
            font: Theme.bodyMedium
            color: Theme.onSurfaceVariant
            elide: Text.ElideRight
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.leftMargin: chip.avatar === "" ? 8 : 0
            Layout.rightMargin: chip.isDelete ? 0 : 8
        }
        T.AbstractButton {
            id: deleteButton
            objectName: "chipDelete"
            visible: chip.isDelete
            implicitWidth: 24
            implicitHeight: 24
            Accessible.role: Accessible.Button
            Accessible.name: "delete " + chip.label
            onClicked: chip.activate()
            contentItem: Text {
                text: Icons.glyph(0xE139)
                font.family: Icons.family
                font.pixelSize: 18
                color: Theme.onSurfaceVariant
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
        }
    }
}
