// What the dialog host lays over the root window's overlay: the message centre and the toast.
import QtQuick
import QtQuick.Templates as T
import Veyra.Widgets

Item {
    id: layers

    anchors.fill: parent
    enabled: false
    z: 1000

    Component.onCompleted: if (T.Overlay.overlay) parent = T.Overlay.overlay

    MessageCentreView {}
    ToastView {}
}
