// The navigator: a StackView whose push and pop carry the App's page transition.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets

StackView {
    id: stack
    property alias pageTransition: slide

    SlidePageTransition {
        id: slide
        view: stack
    }
    pushEnter: slide.pushEnter
    pushExit: slide.pushExit
    popEnter: slide.popEnter
    popExit: slide.popExit
    replaceEnter: slide.pushEnter
    replaceExit: slide.pushExit
}
