// The modal that every shared dialog opens in: centred in the window's overlay, faded and scaled
// in over 150 ms and out over 75 ms, over a barrier of black at 38 % labelled "Dismiss"; a tap
// on the barrier dismisses it (the request then yields none).
import QtQuick
import QtQuick.Templates as T
import Veyra.Widgets

T.Popup {
    id: frame

    required property DialogRequest request

    modal: true
    dim: true
    focus: true
    padding: 0
    closePolicy: T.Popup.CloseOnPressOutside | T.Popup.CloseOnEscape
    anchors.centerIn: T.Overlay.overlay
    implicitWidth: contentItem ? contentItem.implicitWidth : 0
    implicitHeight: contentItem ? contentItem.implicitHeight : 0
    background: null

    T.Overlay.modal: Rectangle {
        objectName: "dialogBarrier"
        color: Qt.rgba(0, 0, 0, 0.38)
        Accessible.name: "Dismiss"
        Accessible.role: Accessible.Button
    }

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 150; easing.type: Easing.Linear }
        NumberAnimation { property: "scale"; from: 0.8; to: 1; duration: 150; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; to: 0; duration: 75; easing.type: Easing.Linear }
    }

    onAboutToHide: request.frameHiding()
    onClosed: request.frameClosed()
}
