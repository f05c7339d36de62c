// One text field with Submit (and the Enter key) closing with the text exactly as typed, empty
// included; Reset, offered when the reset value differs from the starting text, closes with the
// reset value. A dismissal yields none.
import QtQuick
import QtQuick.Layouts
import Veyra.Widgets

AlertDialogBox {
    id: dialog

    property DialogRequest request
    property string value
    property var suffixText
    property var resetValue
    // Decided from the starting text when the dialog is built; typing does not change `value`.
    readonly property bool offersReset: DialogLayout.offersReset(resetValue, value)

    actionSpacing: 4

    Component.onCompleted: field.text = value

    DialogField {
        id: field
        objectName: "inputField"
        width: 300
        label: ""
        suffixText: dialog.suffixText === undefined || dialog.suffixText === null ? "" : dialog.suffixText
        onAccepted: dialog.request.close(field.text)
    }

    actions: [
        DialogButton {
            objectName: "resetButton"
            visible: dialog.offersReset
            text: Texts.reset
            onClicked: dialog.request.close(String(dialog.resetValue))
        },
        DialogButton {
            objectName: "submitButton"
            text: Texts.submit
            onClicked: dialog.request.close(field.text)
        }
    ]
}
