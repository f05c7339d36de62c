// An outlined single-line text field (corner radius 4) with an optional label, a suffix at its
// end and an error line under it.
import QtQuick
import QtQuick.Templates as T
import Veyra.Widgets

Column {
    id: field

    property alias text: input.text
    property string label
    property string suffixText
    property string errorText
    property alias input: input
    signal accepted()

    spacing: 4

    T.TextField {
        id: input
        width: field.width
        implicitHeight: 56
        leftPadding: 16
        rightPadding: suffix.visible ? suffix.implicitWidth + 24 : 16
        topPadding: 16
        bottomPadding: 16
        font: Theme.bodyLarge
        color: Theme.onSurface
        selectionColor: Theme.primary
        selectedTextColor: Theme.onPrimary
        placeholderTextColor: Theme.onSurfaceVariant
        verticalAlignment: TextInput.AlignVCenter
        selectByMouse: true
        Accessible.name: field.label
        Accessible.role: Accessible.EditableText
        onAccepted: field.accepted()

        background: Rectangle {
            radius: 4
            color: "transparent"
            border.width: input.activeFocus ? 2 : 1
            border.color: field.errorText.length > 0 ? Theme.error
                        : input.activeFocus ? Theme.primary : Theme.outline
        }
        Text {
            id: suffix
            visible: field.suffixText.length > 0
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            text: field.suffixText
            textFormat: Text.PlainText
            font: Theme.bodyLarge
            color: Theme.onSurfaceVariant
        }
        Rectangle {
            visible: field.label.length > 0
            x: 12
            y: -height / 2
            width: labelText.implicitWidth + 8
            height: labelText.implicitHeight
            color: Theme.surfaceContainerHigh
            Text {
                id: labelText
                anchors.centerIn: parent
                text: field.label
                textFormat: Text.PlainText
                font: Theme.bodySmall
                color: field.errorText.length > 0 ? Theme.error
                     : input.activeFocus ? Theme.primary : Theme.onSurfaceVariant
            }
        }
    }
    Text {
        objectName: "fieldError"
        visible: field.errorText.length > 0
        leftPadding: 16
        text: field.errorText
        textFormat: Text.PlainText
        font: Theme.bodySmall
        color: Theme.error
    }
}
