// The message dialog: the title, the message in a box 300 wide and at most 200 high that
// scrolls, selectable and always plain text; Cancel (false, when cancelable) and Confirm (true).
import QtQuick
import QtQuick.Controls as C
import Veyra.Widgets

AlertDialogBox {
    id: dialog

    property DialogRequest request
    property string text
    property bool cancelable: true
    property font textFont: Theme.labelLarge

    Flickable {
        id: scroller
        objectName: "messageScroll"
        width: 300
        height: Math.min(200, message.implicitHeight)
        contentWidth: width
        contentHeight: message.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        C.ScrollBar.vertical: C.ScrollBar { policy: scroller.contentHeight > scroller.height ? C.ScrollBar.AlwaysOn : C.ScrollBar.AsNeeded }

        TextEdit {
            id: message
            objectName: "messageText"
            width: scroller.width
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.Wrap
            text: dialog.text
            font: dialog.textFont
            color: Theme.onSurfaceVariant
            selectionColor: Theme.primary
            selectedTextColor: Theme.onPrimary
            Accessible.name: dialog.text
            Accessible.role: Accessible.StaticText
        }
    }

    actions: [
        DialogButton {
            objectName: "cancelButton"
            visible: dialog.cancelable
            text: Texts.cancel
            onClicked: dialog.request.close(false)
        },
        DialogButton {
            objectName: "confirmButton"
            text: Texts.confirm
            onClicked: dialog.request.close(true)
        }
    ]
}
