// The info and confirm dialogs: a surface card of the width the host computed (corner radius 16,
// soft shadow) with the icon (28 px) and the bold title, the text or the content view, and the
// buttons at the end: the info dialog's one "确定" (no value); the confirm dialog's "取消"
// (false, when showCancel) and the filled confirmText (true).
import QtQuick
import QtQuick.Layouts
import Veyra.Widgets

Item {
    id: dialog
    objectName: "modernDialog"

    property DialogRequest request
    property bool confirm: false
    property real cardWidth: 450
    property string iconText
    property color iconColor: Theme.primary
    property real textSize: 14
    property real titleSize: 18
    property string title
    property string text
    property Component content: null
    property string confirmText: "确定"
    property bool showCancel: true

    implicitWidth: cardWidth
    implicitHeight: card.implicitHeight

    DialogShadow {
        anchors.fill: card
        radius: card.radius
        elevation: 10
        offsetY: 5
        strength: 0.2
    }
    Rectangle {
        id: card
        width: dialog.cardWidth
        implicitHeight: column.implicitHeight
        radius: 16
        color: Theme.surface

        ColumnLayout {
            id: column
            width: parent.width
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                Layout.topMargin: 20
                spacing: 12
                Text {
                    objectName: "dialogIcon"
                    text: dialog.iconText
                    font.family: Icons.family
                    font.pixelSize: 28
                    color: dialog.iconColor
                    // The question mark reads the other way round in right-to-left text.
                    transform: Scale {
                        origin.x: 14
                        xScale: dialog.confirm && Qt.application.layoutDirection === Qt.RightToLeft ? -1 : 1
                    }
                    Accessible.ignored: true
                }
                Text {
                    objectName: "dialogTitle"
                    Layout.fillWidth: true
                    text: dialog.title
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.family: Theme.titleLarge.family
                    font.pixelSize: dialog.titleSize
                    font.weight: Font.Bold
                    color: Theme.onSurface
                    Accessible.name: text
                    Accessible.role: Accessible.Heading
                }
            }
            Text {
                objectName: "dialogText"
                visible: dialog.content === null
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                Layout.topMargin: 20
                Layout.bottomMargin: 24
                text: dialog.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.family: Theme.bodyMedium.family
                font.pixelSize: dialog.textSize
                color: Theme.onSurfaceVariant
                Accessible.name: text
                Accessible.role: Accessible.StaticText
            }
            Loader {
                active: dialog.content !== null
                visible: active
                sourceComponent: dialog.content
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                Layout.topMargin: 20
                Layout.bottomMargin: 24
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.bottomMargin: 16
                spacing: 8
                DialogButton {
                    objectName: "okButton"
                    visible: !dialog.confirm
                    text: "确定"
                    radius: 8
                    leftPadding: 16
                    implicitHeight: contentItem.implicitHeight + 16
                    onClicked: dialog.request.close()
                }
                DialogButton {
                    objectName: "cancelButton"
                    visible: dialog.confirm && dialog.showCancel
                    text: "取消"
                    onClicked: dialog.request.close(false)
                }
                DialogButton {
                    objectName: "confirmButton"
                    visible: dialog.confirm
                    filled: true
                    text: dialog.confirmText
                    onClicked: dialog.request.close(true)
                }
            }
        }
    }
}
