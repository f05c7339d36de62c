// One or two required fields (key above value, 16 apart) with Confirm: an empty field shows
// "Cannot be empty" under it and the dialog stays; spaces count as filled. Closes with the value
// text, or with the pair {key, value} when it has a key field.
import QtQuick
import Veyra.Widgets

AlertDialogBox {
    id: dialog

    property DialogRequest request
    // {label, value} or none.
    property var keyField: null
    property var valueField: ({ label: Texts.value, value: "" })
    property var failing: []

    Component.onCompleted: {
        if (keyField) keyInput.text = keyField.value || ""
        valueInput.text = valueField.value || ""
    }

    function submit() {
        const texts = keyField ? [keyInput.text, valueInput.text] : [valueInput.text]
        failing = DialogLayout.failingFields(texts)
        if (failing.indexOf(true) >= 0) return
        request.close(keyField ? { key: keyInput.text, value: valueInput.text } : valueInput.text)
    }

    Column {
        width: 300
        spacing: 16
        DialogField {
            id: keyInput
            objectName: "keyField"
            width: parent.width
            visible: dialog.keyField !== null && dialog.keyField !== undefined
            label: visible ? dialog.keyField.label : ""
            errorText: visible && dialog.failing[0] === true ? Texts.notEmpty : ""
        }
        DialogField {
            id: valueInput
            objectName: "valueField"
            width: parent.width
            label: dialog.valueField.label || ""
            errorText: dialog.failing[keyInput.visible ? 1 : 0] === true ? Texts.notEmpty : ""
        }
    }

    actions: [
        DialogButton {
            objectName: "confirmButton"
            text: Texts.confirm
            onClicked: dialog.submit()
        }
    ]
}
